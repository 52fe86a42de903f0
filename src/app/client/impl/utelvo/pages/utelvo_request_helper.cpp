/*
 * Resolves device URLs to query models, either one query through the device's driver or the whole
 * set by parsing the model file of the URL. The overloads taking a request context answer the
 * request with the error document themselves when they fail, while the URL overload only hands
 * back a code and text. The model cache stands apart: neither lookup reads or fills it, so callers
 * must query and feed it themselves.
 */
#include "app/client/impl/utelvo/pages/utelvo_request_helper.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/utelvo/pages/driver_access.h"
#include "app/client/impl/utelvo/query_model_factory.h"
#include "base/environment.h"
#include "base/event.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

constexpr int kInstallationFileMissing = 2000040;  // INSTALLATION_FILE_MISSING
constexpr int kGuiRepBadStructure = 2000038;       // GUIREP_BAD_STRUCTURE

}  // namespace

std::map<std::string, std::shared_ptr<QueryModel>>& UTelvoRequestHelper::modelCache() {
    // Never destroyed: a request still running at process exit may look a model up.
    static auto* cache = new std::map<std::string, std::shared_ptr<QueryModel>>();
    return *cache;
}

std::mutex& UTelvoRequestHelper::cacheMutex() {
    // Never destroyed, like the map it guards, so a late request can still lock it.
    static auto* mutex = new std::mutex();
    return *mutex;
}

bool UTelvoRequestHelper::findQueryModel(MagicContext& context, std::shared_ptr<QueryModel>& model) {
    const std::string url = context.getUrl();
    int code = Event::INTERNAL_ERROR;
    std::string text;
    const std::shared_ptr<HtmlDeviceDriver> driver = devicepages::findDriver(context.telvoSession(), url, code, text);
    if (!driver) {
        context.handleError(code, text, "", "");
        return false;
    }
    // The lookup names no code for a query the driver lacks: the one of an unknown query.
    code = Event::QUERY_MODEL_NO_SUCH_REQUEST;
    std::shared_ptr<QueryModel> found = devicepages::queryModelFromUrl(driver, url, code);
    if (!found) {
        // The error document names the query by the URL's path, or by nothing when no path can be
        // extracted.
        std::string name;
        if (!HttpUtils::extractPathFromUrl(url, name, true)) name.clear();
        context.handleError(code, name, "", "");
        return false;
    }
    model = std::move(found);
    return true;
}

bool UTelvoRequestHelper::findAllQueryModels(const std::string& url, std::shared_ptr<QueryModelMap>& models,
                                             int& code, std::string& text) {
    std::string dataDir;
    // Tested before the path is derived, so that this failure is reported under its own code.
    if (!Environment::userDataDir(dataDir)) {
        code = Event::DATA_DIR_ACCESS_ERROR;
        return false;
    }
    std::string path;
    if (!devicepages::modelFileName(url, path)) {
        code = kGuiRepBadStructure;
        return false;
    }
    std::string content;
    if (!readFile(path, content)) {
        TLOG_ERROR << "Could not read XML model file: " << path;
        code = kInstallationFileMissing;
        return false;
    }
    FormattedErrorHandler handler;
    QueryModelFactory factory(&handler, content);
    // Stands as the reported code unless the factory puts a more precise one in its place.
    int parseCode = Event::QUERY_MODEL_PARSE_ERROR;
    std::shared_ptr<QueryModelMap> found = factory.findAll(parseCode);
    if (!found) {
        // Only a parse failure hands back an empty map; the earlier failures leave `models` as the
        // caller passed it.
        models = std::make_shared<QueryModelMap>();
        code = parseCode;
        text = "Model file was " + path + ".";
        return false;
    }
    models = std::move(found);
    return true;
}

bool UTelvoRequestHelper::findAllQueryModels(MagicContext& context, std::shared_ptr<QueryModelMap>& models) {
    int code = Event::INTERNAL_ERROR;
    std::string text;
    if (findAllQueryModels(context.getUrl(), models, code, text)) return true;
    context.handleError(code, text, "", "");
    return false;
}

std::shared_ptr<QueryModel> UTelvoRequestHelper::findCachedQueryModel(const std::string& host,
                                                                      const std::string& name) {
    // Host and query name form one key, so "dev1" and "status" are stored under "dev1/status"; the
    // same query on another host is a separate entry.
    const std::string key = host + "/" + name;
    std::lock_guard<std::mutex> lock(cacheMutex());
    const auto found = modelCache().find(key);
    if (found == modelCache().end()) {
        TLOG_DEBUG << "No cached query model found for " << key;
        return nullptr;
    }
    TLOG_DEBUG << "Using cached query model for " << key;
    // The pointer is copied while the lock is held, so the caller's model stays alive even if the
    // entry is replaced afterwards.
    return found->second;
}

void UTelvoRequestHelper::addQueryModelToCache(const std::string& host, const std::string& name,
                                               std::shared_ptr<QueryModel> model) {
    std::lock_guard<std::mutex> lock(cacheMutex());
    // An existing entry for the same host and name is replaced.
    modelCache()[host + "/" + name] = std::move(model);
}

}  // namespace telvo
