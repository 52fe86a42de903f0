#include "app/client/impl/utelvo/pages/request_complete_commands.h"

#include <filesystem>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/tpt/tpt_template.h"
#include "app/client/impl/utelvo/pages/driver_access.h"
#include "app/client/impl/utelvo/pages/magic_rendering_helper.h"
#include "app/client/impl/utelvo/pages/utelvo_request_helper.h"
#include "app/client/impl/utelvo/parameter_instance.h"
#include "app/client/impl/utelvo/query_model.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/event.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

constexpr int kFileNotFound = 2000039;

bool entryExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

// The request's driver, or the error document of the lookup as the answer.
std::shared_ptr<HtmlDeviceDriver> driverOrError(MagicContext& context, const std::string& url) {
    int code = Event::INTERNAL_ERROR;
    std::string text;
    std::shared_ptr<HtmlDeviceDriver> driver = devicepages::findDriver(context.telvoSession(), url, code, text);
    if (!driver) context.handleError(code, text, "", "");
    return driver;
}

// A template of the driver's static directory rendered as the page; a path that leaves the
// directory is answered as a file that is not there, so that nothing outside it can be probed.
// The driver and path of a device URL for the static pages. An empty driver: the request is answered
// already (`answered` true) or is no device URL at all (`answered` false).
std::shared_ptr<HtmlDeviceDriver> driverAndPath(MagicContext& context, const std::string& url, std::string& path,
                                                bool& answered) {
    answered = false;
    std::string host;
    if (!HttpUtils::extractHostFromUrl(url, host)) return nullptr;
    answered = true;
    std::shared_ptr<HtmlDeviceDriver> driver = driverOrError(context, url);
    if (!driver) return nullptr;
    if (!HttpUtils::extractPathFromUrl(url, path, true)) {
        context.handleError(Event::INVALID_URL, "", "", "");
        return nullptr;
    }
    return driver;
}

void renderStaticTemplate(MagicContext& context, const std::string& staticDir, const std::string& relative) {
    std::string path;
    if (!devicepages::resolveInside(staticDir, relative, path)) {
        TLOG_WARN << "Refusing static template '" << relative << "' outside the driver's static directory";
        context.handleError(kFileNotFound, relative, "", "");
        return;
    }
    MagicDocument document(context, path, "");
    document.render();
}

// A JSON text with every < > & written as its \u escape. Outside strings JSON has none of them,
// so each one stands in a string and the escape is the same character there.
std::string inertJson(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (const char c : json) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

void RequestCompleteCommand::addMissingTemplateNotice(MagicContext& context, const std::string& templatePath) {
    // Plain text (the form template escapes it), naming the file inside the driver's bundle.
    context.params().set("_message",
                         "Note: Template file '" + TptTemplate::shownPath(templatePath) +
                             "' could not be found - please add this file to HTML Device Driver bundle to replace "
                             "this auto-generated view",
                         false);
}

bool DeviceRequestSuccessCommand::handleUtelvoTaskComplete(MagicContext& context,
                                                           const std::shared_ptr<QueryInstance>& instance) {
    if (!instance) return false;
    std::string dataDir;
    if (!Environment::userDataDir(dataDir)) return false;
    const std::string url = context.getUrl();
    const std::shared_ptr<HtmlDeviceDriver> driver = driverOrError(context, url);
    if (!driver) return true;
    int code = Event::QUERY_MODEL_NO_SUCH_REQUEST;
    const std::shared_ptr<QueryModel> model = devicepages::queryModelFromUrl(driver, url, code);
    if (!model) {
        context.handleError(code, "", "", "");
        return true;
    }
    // A query declared JSON is answered without any template, so neither the page symbols nor
    // the template path are needed.
    if (model->response().jsonFormat()) {
        // The MIME type stays the one this answer has always had; the device's strings are written
        // with < > & as \u escapes (the same JSON value), so that no markup of a device reaches a
        // web view that shows the answer as a page.
        context.writeDocument(inertJson(instance->toJSON()), "text/html; charset=utf-8");
        return true;
    }
    MagicRenderingHelper helper(context);
    if (!helper.populateCommonSymbols(model)) return false;
    std::string templatePath;
    if (!MagicRenderingHelper::calcUserTemplatePath(url, model->templateName(), templatePath)) {
        TLOG_ERROR << "Could not get user template path";
        return false;
    }
    if (entryExists(templatePath)) {
        if (!helper.populateMapSymbols(instance)) return false;
        return helper.renderView(templatePath);
    }
    helper.populateInputRowsFromRequest(model);
    helper.populateOutputRowsFromResponse(instance);
    RequestCompleteCommand::addMissingTemplateNotice(context, templatePath);
    return helper.renderPluginView("show_form.tpt");
}

bool ShowFormCommand::handleUtelvoTaskComplete(MagicContext& context) {
    std::shared_ptr<QueryModel> model;
    if (!UTelvoRequestHelper::findQueryModel(context, model)) return true;
    MagicRenderingHelper helper(context);
    if (!helper.populateCommonSymbols(model)) return false;
    if (!helper.populateInputRowsFromRequest(model)) return false;
    return helper.renderPluginView("show_form.tpt");
}

bool ShowTemplateCommand::handleUtelvoTaskComplete(MagicContext& context) {
    const std::string url = context.getUrl();
    std::string path;
    bool answered = false;
    const std::shared_ptr<HtmlDeviceDriver> driver = driverAndPath(context, url, path, answered);
    if (!driver) return answered;
    MagicRenderingHelper(context).populateHostSymbol();
    renderStaticTemplate(context, devicepages::staticDir(driver), path + ".tpt");
    return true;
}

bool ShowStaticDataCommand::handleUtelvoTaskComplete(MagicContext& context) {
    const std::string url = context.getUrl();
    std::string path;
    bool answered = false;
    const std::shared_ptr<HtmlDeviceDriver> driver = driverAndPath(context, url, path, answered);
    if (!driver) return answered;
    TLOG_TRACE << "Showing static data for element '" << path << "' (url '" << redactUrl(url) << "')";
    const std::string staticDir = devicepages::staticDir(driver);
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".tpt") == 0) {
        renderStaticTemplate(context, staticDir, path);
        return true;
    }
    std::string resolved;
    if (!devicepages::resolveInside(staticDir, path, resolved)) {
        TLOG_WARN << "Refusing static file '" << path << "' outside the driver's static directory";
        context.handleError(kFileNotFound, path, "", "");
        return true;
    }
    return context.readMimeObjectToContext(staticDir, path);
}

bool ShowQueryListCommand::defaultPageExists(const std::string& staticDir, const std::string& url, std::string& name) {
    (void)url;
    for (const char* candidate : {"index.tpt", "index.html", "index.htm"}) {
        if (entryExists(staticDir + "/" + candidate)) {
            name = candidate;
            return true;
        }
    }
    TLOG_DEBUG << "No default file (index.{tpt|htm|html}) found in " << staticDir << "/";
    return false;
}

bool ShowQueryListCommand::handleUtelvoTaskComplete(MagicContext& context) {
    const std::string url = context.getUrl();
    std::string host;
    if (!HttpUtils::extractHostFromUrl(url, host)) return false;
    const std::shared_ptr<HtmlDeviceDriver> driver = driverOrError(context, url);
    if (!driver) return true;
    std::string name;
    if (defaultPageExists(devicepages::staticDir(driver), url, name)) {
        context.setUrl(Configuration::instance->protocolPrefix() + host + "/" + name);
        return ShowStaticDataCommand().handleUtelvoTaskComplete(context);
    }
    MagicRenderingHelper helper(context);
    if (!helper.populateHostSymbol()) return false;
    std::shared_ptr<QueryModelMap> models;
    if (!UTelvoRequestHelper::findAllQueryModels(context, models)) return true;
    MagicSimpleMap queries;
    for (const auto& entry : *models) queries[entry.first] = entry.second->description();
    context.params().set("query_map", queries);
    return helper.renderPluginView("list_queries.tpt");
}

}  // namespace telvo
