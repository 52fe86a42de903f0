/*
 * Fills the parameters of one request's MagicContext with the values a device page shows, then
 * renders a template in that same context, so the populate calls have to come before the render
 * call. The values come from the query model (names, description, parameter types), from the
 * finished query instance (request and response values) and from the device connection cached for
 * the URL's host. Both row-filling methods also fill the common symbols, and those end with the
 * host symbol. A user template is looked up in the driver bundle of the URL, a plugin template
 * among the skin files.
 */
#include "app/client/impl/utelvo/pages/magic_rendering_helper.h"

#include <sstream>
#include <string>
#include <vector>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/utelvo/pages/driver_access.h"
#include "app/client/impl/utelvo/parameter_instance.h"
#include "app/client/impl/utelvo/query_model.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/wiring/device_connections.h"
#include "base/log.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

// Null when the session's access has no connection getter, when the getter gives no manager, or
// when the manager gives no connection for the host. Callers therefore need just one null test and
// treat all three cases as "no cached connection".
std::shared_ptr<UTelvoConnectionWrapperInterface> cachedConnection(MagicContext& context, const std::string& host) {
    const RpcSessionAccess access = deviceRequestAccess(context.telvoSession());
    const std::shared_ptr<UTelvoConnectionManager> cache = access.connections ? access.connections() : nullptr;
    return cache ? cache->getConnection(host) : nullptr;
}

// The text is whatever the type's stream operator prints, so there is no second table of names
// here to keep in step with the enum.
std::string connectionTypeText(ConnectionType type) {
    std::ostringstream out;
    out << type;
    return out.str();
}

}  // namespace

bool MagicRenderingHelper::populateHostSymbol() {
    std::string host;
    if (!HttpUtils::extractHostFromUrl(context_->getUrl(), host)) return false;
    context_->params().set("_host", host, false);
    return true;
}

// Only a missing model or a URL without a host makes this fail. In the second case the query and
// e-mail symbols are already set when false is returned. A missing session or connection is no
// failure.
bool MagicRenderingHelper::populateCommonSymbols(const std::shared_ptr<QueryModel>& model) {
    if (!model) {
        TLOG_ERROR << "internal error: query empty";
        return false;
    }
    MagicParameters& params = context_->params();
    params.set("_query", model->name(), false);
    params.set("_description", model->description(), false);
    std::string email;
    const std::shared_ptr<SessionInterface> session = context_->telvoSession();
    if (session && session->isLoggedIn()) session->getLastUsedEmail(email);
    // Set in either case: without a logged-in session the symbol is an empty text instead of being
    // absent.
    params.set("_email", email, false);
    std::string host;
    if (HttpUtils::extractHostFromUrl(context_->getUrl(), host)) {
        const std::shared_ptr<UTelvoConnectionWrapperInterface> connection = cachedConnection(*context_, host);
        // The two symbols below are set only with a cached connection. Otherwise they are left
        // untouched, so a template cannot count on them.
        if (connection) {
            params.set("_hw_version", connection->microVersion(), false);
            params.set("_connection_type", connectionTypeText(connection->connectionType()), false);
        }
    }
    return populateHostSymbol();
}

// Both hashes are set even without an instance, then as empty ones, so a template can read them in
// either case. If two values of one side share a name, the later one replaces the earlier.
bool MagicRenderingHelper::populateMapSymbols(const std::shared_ptr<QueryInstance>& instance) {
    MagicSimpleMap response;
    MagicSimpleMap request;
    if (instance) {
        for (const auto& value : instance->response().values()) response[value->name()] = value->toString();
        for (const auto& value : instance->request().values()) request[value->name()] = value->toString();
    }
    MagicParameters& params = context_->params();
    params.set("_RESPONSE", response);
    params.set("_REQUEST", request);
    return true;
}

namespace {

// The positions of a list as decimal texts: the form template walks them to print the rows of
// several lists side by side.
std::vector<std::string> positions(std::size_t count) {
    std::vector<std::string> out;
    // A count of 3 gives "0", "1", "2"; a count of 0 gives an empty list and so no rows.
    for (std::size_t i = 0; i < count; ++i) out.push_back(std::to_string(i));
    return out;
}

}  // namespace

// Names and values are pushed in pairs, so one index fits both lists and "output_index" covers
// exactly their common length. The result of populateCommonSymbols is not passed on: true means
// that the rows are set. A missing instance sets nothing.
bool MagicRenderingHelper::populateOutputRowsFromResponse(const std::shared_ptr<QueryInstance>& instance) {
    if (!instance) return false;
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (const auto& value : instance->response().values()) {
        names.push_back(value->name());
        values.push_back(value->toString());
    }
    populateCommonSymbols(instance->modelPointer());
    MagicParameters& params = context_->params();
    params.set("output_names", names);
    params.set("output_values", values);
    params.set("output_index", positions(names.size()));
    return true;
}

bool MagicRenderingHelper::populateInputRowsFromRequest(const std::shared_ptr<QueryModel>& model) {
    if (!model) {
        TLOG_WARN << "No query model to receive input field information from";
        return false;
    }
    MagicParameters& params = context_->params();
    std::vector<std::string> names;
    std::vector<std::string> types;
    for (const auto& parameter : model->request().parameters()) {
        // Set inside the loop, so a query without parameters leaves "show_legend" untouched.
        // Setting it again for each further parameter changes nothing.
        params.set("show_legend", "jeps", false);
        names.push_back(parameter->name());
        types.push_back(parameterTypeToString(parameter->type()));
    }
    // Comes after the rows are collected but does not depend on them; as with the output rows, its
    // result does not decide the return value.
    populateCommonSymbols(model);
    params.set("input_names", names);
    params.set("input_types", types);
    params.set("input_index", positions(names.size()));
    return true;
}

// The path is written only on success. True does not promise that the file exists:
// DeviceRequestSuccessCommand tests that afterwards and falls back to the generated form, naming
// this path in its notice.
bool MagicRenderingHelper::calcUserTemplatePath(const std::string& url, const std::string& name, std::string& path) {
    std::string dir;
    if (!devicepages::telvoSubDir(url, dir)) return false;
    // The name comes from the driver's query definitions: it may name only a file of that folder.
    std::string resolved;
    if (!devicepages::resolveInside(dir, name, resolved)) {
        TLOG_WARN << "Refusing template name '" << name << "': not a file of the driver's template folder";
        return false;
    }
    path = resolved;
    return true;
}

bool MagicRenderingHelper::calcPluginTemplatePath(const std::string& name, std::string& path) {
    std::string scheme;
    // The URL's scheme takes part in choosing the skin file; a URL without one is treated as a
    // "telvo" URL.
    if (!HttpUtils::extractPrefixFromUrl(context_->getUrl(), scheme)) scheme = "telvo";
    return MagicContext::qualifySkinFileName(scheme, name, path);
}

bool MagicRenderingHelper::renderView(const std::string& templatePath) {
    TLOG_TRACE << "renderView";
    // The document works on this context, so it sees the parameters set up to now; symbols
    // populated after this call come too late for the page.
    MagicDocument document(*context_, templatePath, "");
    document.render();
    return true;
}

bool MagicRenderingHelper::renderUserView(const std::string& name) {
    TLOG_TRACE << "renderUserView";
    std::string path;
    if (!calcUserTemplatePath(context_->getUrl(), name, path)) return false;
    return renderView(path);
}

bool MagicRenderingHelper::renderPluginView(const std::string& name) {
    context_->renderPluginTemplate(name);
    return true;
}

// The hardware version and the device's own driver URL are known only from the cached connection.
// The same URL can therefore lead to a different descriptor before and after the device's
// connection is in the cache.
std::shared_ptr<HtmlDeviceDriverDescriptor> MagicRenderingHelper::createHtmlDdDescriptor(MagicContext& context,
                                                                                         const std::string& host) {
    const std::shared_ptr<UTelvoConnectionWrapperInterface> connection = cachedConnection(context, host);
    if (connection) {
        return devicepages::descriptorForUrl(context.getUrl(), connection->microVersion(), connection->customUrl());
    }
    TLOG_WARN << "No cached connection for " << host
              << " - any HTML DD override directive from device has been lost and default HTML DD will be used";
    return devicepages::descriptorForUrl(context.getUrl());
}

}  // namespace telvo
