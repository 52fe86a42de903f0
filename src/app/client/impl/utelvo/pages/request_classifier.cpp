/*
 * Sorts a device URL into one kind by a fixed order of tests in which the first match wins, so
 * moving a test changes the outcome for URLs that fit several. It only decides and writes no
 * answer; the controller picks the command from the returned number. Files are looked for last,
 * after the driver's queries, so a query hides a static file of the same name.
 */
#include "app/client/impl/utelvo/pages/request_classifier.h"

#include <filesystem>

#include "app/client/impl/request_handler/post_data_receiver_interface.h"
#include "app/client/impl/utelvo/pages/driver_access.h"
#include "app/client/impl/utelvo/query_model.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

int RequestClassifier::classify(const std::shared_ptr<SessionInterface>& session, const std::string& url,
                                PostDataReceiverInterface* postData) {
    const int kind = doClassify(session, url, postData);
    TLOG_TRACE << "Classified URL " << redactUrl(url) << " as kind " << kind;
    return kind;
}

int RequestClassifier::doClassify(const std::shared_ptr<SessionInterface>& session, const std::string& url,
                                  PostDataReceiverInterface* postData) {
    // A POST runs as a device request whatever its path or query string, so the driver is not even
    // looked up.
    if (postData != nullptr && postData->isPostRequest()) return deviceRequest;
    int code = 0;
    std::string text;
    const std::shared_ptr<HtmlDeviceDriver> driver = devicepages::findDriver(session, url, code, text);
    // The device request then reports why the driver cannot be had.
    if (!driver) return deviceRequest;
    const std::shared_ptr<QueryModel> model = devicepages::queryModelFromUrl(driver, url, code);
    std::string path;
    std::string query;
    if (!HttpUtils::splitUrl(url, nullptr, nullptr, nullptr, &path, &query, nullptr, 0) || path.empty() ||
        path == "/") {
        return showQueryList;
    }
    // The whole query string has to match: "_show_form&x=1" fails this test and runs the query
    // instead. A path that names no query still counts as a form here, since the model is tested
    // only afterwards.
    if (query == "_show_form") return showForm;
    if (model) return deviceRequest;
    // The path still starts with "/"; the driver's files are named relative to its static directory.
    const std::string relative = path.substr(1);
    // For "/status" the file "status.tpt" is tried before "status", so the template wins when both
    // exist. For "/status.tpt" the first test looks for "status.tpt.tpt"; the second finds the
    // file, and ShowStaticDataCommand renders it as a template because of its ending.
    if (htmlDDHasStaticFile(driver, relative + ".tpt")) return showTemplate;
    if (htmlDDHasStaticFile(driver, relative)) return showStaticData;
    return noSuchRequest;
}

bool RequestClassifier::htmlDDHasStaticFile(const std::shared_ptr<HtmlDeviceDriver>& driver,
                                            const std::string& relativePath) {
    if (!driver) return false;
    std::string full;
    if (!devicepages::resolveInside(devicepages::staticDir(driver), relativePath, full)) return false;
    // The error_code form does not throw on a failed lookup; such an entry counts as not there.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(full, ec);
    return !ec && std::filesystem::exists(status);
}

}  // namespace telvo
