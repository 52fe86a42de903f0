#include "app/client/impl/utelvo/pages/device_request_task.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/utelvo/pages/driver_access.h"
#include "app/client/impl/utelvo/parameter_instance.h"
#include "app/client/impl/utelvo/query_model.h"
#include "app/client/impl/utelvo/rpc_invoker.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/wiring/device_connections.h"
#include "base/environment.h"
#include "base/event.h"
#include "base/log.h"
#include "util/buffer_printers.h"
#include "util/http_utils.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

constexpr int kSessionKeyMissing = 2000059;      // SESSION_KEY_MISSING
constexpr int kPageSessionKeyInvalid = 2000060;      // SESSION_KEY_INVALID
constexpr int kUnexpectedResponseSize = 2000036;  // UNEXPECTED_RESPONSE_SIZE

}  // namespace

DeviceRequestTask::DeviceRequestTask(const std::string& url, const std::map<std::string, std::string>& parameters,
                                     MagicContext& context)
    : url_(url),
      parameters_(parameters),
      session_(context.telvoSession()),
      context_(&context),
      errorCode_(Event::INTERNAL_ERROR) {}

void DeviceRequestTask::callback(int code, int kind, const ErrorInfo& info) {
    TLOG_TRACE << "Active request instance got callback: " << message(kind, code, info);
}

bool DeviceRequestTask::run() {
    std::string dataDir;
    if (!Environment::userDataDir(dataDir)) return false;
    const std::shared_ptr<HtmlDeviceDriver> driver = devicepages::findDriver(session_, url_, errorCode_, errorText_);
    if (!driver) return false;
    if (devicepages::requiresSessionKey(driver) && !checkSessionKey(errorCode_)) return false;
    int code = errorCode_;
    const std::shared_ptr<QueryModel> model = devicepages::queryModelFromUrl(driver, url_, code);
    if (!model) {
        // A form posted to a path that names no query of the device.
        errorCode_ = Event::QUERY_MODEL_NO_SUCH_REQUEST;
        if (!HttpUtils::extractPathFromUrl(url_, errorText_, true)) errorText_.clear();
        return false;
    }
    RpcInvoker invoker(deviceRequestAccess(session_), model, url_);
    result_ = invoker.invoke();
    if (!result_) {
        errorCode_ = invoker.errorCode();
        // Some failures name the URL, which may carry the session key.
        errorText_ = invoker.errorMessage() == url_ ? redactUrl(url_) : invoker.errorMessage();
        return false;
    }
    return true;
}

bool DeviceRequestTask::checkSessionKey(int& code) {
    const std::string key = context_->params().getDecoded("session_key");
    if (key.empty()) {
        code = kSessionKeyMissing;
        return false;
    }
    if (!session_ || !session_->checkSessionKey(key)) {
        code = kPageSessionKeyInvalid;
        return false;
    }
    return true;
}

std::shared_ptr<UTelvoConnectionManagerInterface> DeviceRequestTask::connectionManager() {
    const RpcSessionAccess access = deviceRequestAccess(session_);
    return access.connections ? access.connections() : nullptr;
}

void DeviceRequestTask::handleUnexpectedResponse(unsigned received, unsigned expected,
                                                 const unsigned char* response) {
    errorCode_ = kUnexpectedResponseSize;
    errorText_ = std::to_string(received);
    TLOG_ERROR << "Unexpected response - " << received << " bytes received, expected " << expected << ": "
               << BufPH(response, response != nullptr ? received : 0, 0);
}

}  // namespace telvo
