#pragma once

// Runs one call of one device query: the values from the URL's query string, the request
// encoded, the device's connection taken from the session's cache or made, one exchange, and the
// reply decoded. Shared by the RPC calls of the application and by device pages. One invoker
// serves one call on one thread; afterwards its error code and message describe a failure.

#include <functional>
#include <memory>
#include <string>

namespace telvo {

class QueryInstance;
class QueryModel;
class UTelvoConnectionManager;
class UTelvoConnectionWrapperInterface;
class UTelvoLink;

// What device requests use of a session. The session provides both.
struct RpcSessionAccess {
    // The session's device connection cache, made on first use; empty when the session has none.
    std::function<std::shared_ptr<UTelvoConnectionManager>()> connections;
    // Connects the device host, blocking until connected or failed (the connection layer bounds
    // it): true with the connection, or false with an event code (NOT_LOGGED_IN when the session
    // has no login).
    std::function<bool(const std::string& host, std::shared_ptr<UTelvoLink>& connection, int& error)> connect;
    // How long an exchange waits for a new connection's framing to settle.
    unsigned framingReadyWaitMs = 12500;
};

class RpcInvoker {
public:
    // The model may be empty (a device page posted to a query the device does not have): the call
    // then fails with QUERY_MODEL_NO_SUCH_REQUEST.
    RpcInvoker(RpcSessionAccess session, std::shared_ptr<QueryModel> model, std::string url);
    RpcInvoker(const RpcInvoker&) = delete;
    RpcInvoker& operator=(const RpcInvoker&) = delete;

    // The instance with request and reply values, or empty with errorCode()/errorMessage() set.
    // Nothing thrown while the request executes leaves this call.
    std::shared_ptr<QueryInstance> invoke();

    std::shared_ptr<QueryInstance> createRequest();
    std::shared_ptr<QueryInstance> executeRequest(const std::shared_ptr<QueryInstance>& instance);
    // A new connection to the URL's host, placed in the cache; or the one another request made
    // for it meanwhile.
    std::shared_ptr<UTelvoConnectionWrapperInterface> connect();
    bool sendAndReceive(const std::shared_ptr<UTelvoConnectionWrapperInterface>& wrapper, const std::string& host,
                        unsigned char* request, unsigned requestLength, unsigned char* response,
                        unsigned responseCapacity, unsigned& responseLength);

    // INTERNAL_ERROR until a step reports its own code.
    int errorCode() const { return errorCode_; }
    // The device's application exception code; meaningful when errorCode() is UTELVO_APPLICATION_EXCEPTION.
    int deviceExceptionCode() const { return deviceExceptionCode_; }
    const std::string& errorMessage() const { return errorMessage_; }

private:
    RpcSessionAccess session_;
    std::shared_ptr<QueryModel> model_;
    std::string url_;
    int errorCode_;
    int deviceExceptionCode_ = 0;
    std::string errorMessage_;
};

}  // namespace telvo
