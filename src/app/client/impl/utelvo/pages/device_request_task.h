#pragma once

// One device request of a device page: the device's driver, its session-key demand, the query
// model of the URL, and the query run on the device through the RPC invoker, in the calling
// thread. Afterwards either the finished query instance or an event code and text.

#include <map>
#include <memory>
#include <string>

namespace telvo {

class MagicContext;
class QueryInstance;
class SessionInterface;
class UTelvoConnectionManagerInterface;
struct ErrorInfo;

class DeviceRequestTask {
public:
    // The context must outlive the task.
    DeviceRequestTask(const std::string& url, const std::map<std::string, std::string>& parameters,
                      MagicContext& context);
    virtual ~DeviceRequestTask() = default;
    DeviceRequestTask(const DeviceRequestTask&) = delete;
    DeviceRequestTask& operator=(const DeviceRequestTask&) = delete;

    virtual void callback(int code, int kind, const ErrorInfo& info);
    // True when result() holds the finished query.
    virtual bool run();
    virtual bool cleanup() { return true; }

    // The "session_key" parameter of the request against the session's own key.
    bool checkSessionKey(int& code);
    std::shared_ptr<UTelvoConnectionManagerInterface> connectionManager();
    void handleUnexpectedResponse(unsigned received, unsigned expected, const unsigned char* response);

    const std::shared_ptr<QueryInstance>& result() const { return result_; }
    int errorCode() const { return errorCode_; }
    const std::string& errorText() const { return errorText_; }

private:
    std::string url_;
    std::map<std::string, std::string> parameters_;
    std::shared_ptr<QueryInstance> result_;
    std::shared_ptr<SessionInterface> session_;
    MagicContext* context_;
    int errorCode_;
    std::string errorText_;
};

}  // namespace telvo
