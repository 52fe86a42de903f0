/*
 * Carries one device query from URL to decoded reply. invoke() first has createRequest() turn the
 * URL into a QueryInstance, then executeRequest() encodes it, finds or makes a connection,
 * exchanges the bytes and decodes the reply into the same instance. The steps share errorCode_,
 * errorMessage_ and deviceExceptionCode_, which keep whatever the last failing step stored. The
 * connection cache is asked for through the session's callback at each use and may be absent.
 */
#include "app/client/impl/utelvo/rpc_invoker.h"

#include <cstring>
#include <exception>
#include <map>
#include <vector>

#include <boost/thread/exceptions.hpp>

#include "app/client/impl/utelvo/parameter_instance.h"
#include "app/client/impl/utelvo/query_model.h"
#include "app/client/impl/utelvo/query_parser.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"
#include "util/buffer.h"
#include "util/http_utils.h"

namespace telvo {

TELVO_LOG_MODULE(DEFAULT);

RpcInvoker::RpcInvoker(RpcSessionAccess session, std::shared_ptr<QueryModel> model, std::string url)
    : session_(std::move(session)), model_(std::move(model)), url_(std::move(url)), errorCode_(Event::INTERNAL_ERROR) {}

std::shared_ptr<QueryInstance> RpcInvoker::invoke() {
    // Runs before the try block, so the handlers below cover only executeRequest().
    const std::shared_ptr<QueryInstance> instance = createRequest();
    if (!instance) return nullptr;
    try {
        return executeRequest(instance);
    } catch (const boost::thread_interrupted&) {
        // boost::thread_interrupted does not derive from std::exception; without its own handler
        // an interrupted worker would be logged as an error by the last one.
        TLOG_TRACE << "Device request worker thread was interrupted";
    } catch (const std::exception& e) {
        TLOG_ERROR << "Run-away exception in device request: " << e.what();
    } catch (...) {
        TLOG_ERROR << "Run-away exception in device request";
    }
    return nullptr;
}

// Needs no connection, so a missing model or a malformed URL fails before the device is contacted.
// The model is checked first because the parser dereferences it without a test.
std::shared_ptr<QueryInstance> RpcInvoker::createRequest() {
    if (!model_) {
        errorCode_ = Event::QUERY_MODEL_NO_SUCH_REQUEST;
        errorMessage_ = url_;
        return nullptr;
    }
    std::string query;
    if (!HttpUtils::extractParametersFromUrl(url_, query)) {
        errorCode_ = Event::INVALID_URL;
        errorMessage_ = url_;
        return nullptr;
    }
    QueryParser parser;
    return parser.parse(query, std::map<std::string, std::string>(), model_, errorCode_, errorMessage_);
}

std::shared_ptr<QueryInstance> RpcInvoker::executeRequest(const std::shared_ptr<QueryInstance>& instance) {
    TLOG_TRACE << "executeRequest begin";
    std::string host;
    if (!instance || !HttpUtils::extractHostFromUrl(url_, host)) return nullptr;

    // Allocated at full size however short the encoded request is, because the wrapper writes the
    // reply into this same buffer. Shrinking it to out.used() would let a longer reply run past
    // its end.
    std::vector<uint8_t> request(kMaxDeviceMessageSize);
    OBuffer out(request.data(), kMaxDeviceMessageSize);
    if (!instance->request().encode(&out, errorCode_, errorMessage_)) {
        TLOG_ERROR << "executeRequest (encoding) failed";
        return nullptr;
    }

    const std::shared_ptr<UTelvoConnectionManager> cache = session_.connections ? session_.connections() : nullptr;
    std::shared_ptr<UTelvoConnectionWrapperInterface> wrapper = cache ? cache->getConnection(host) : nullptr;
    // A cached wrapper may have closed since it was stored, so a closed one is treated like a
    // cache miss.
    if (!wrapper || !wrapper->isOpen()) wrapper = connect();

    std::vector<uint8_t> response(kMaxDeviceMessageSize);
    unsigned responseLength = 0;
    if (!wrapper || !sendAndReceive(wrapper, host, request.data(), out.used(), response.data(),
                                    kMaxDeviceMessageSize, responseLength)) {
        TLOG_ERROR << "Communication with host " << host << " failed, ec=" << errorCode_;
        return nullptr;
    }

    IBuffer in(response.data(), responseLength);
    if (!instance->response().decode(&in)) {
        errorCode_ = Event::QUERY_RESPONSE_DECODE_FAILURE;
        TLOG_ERROR << "executeRequest (decode) failed";
        return nullptr;
    }
    TLOG_TRACE << "Successfully decoded response into model instance";
    return instance;
}

std::shared_ptr<UTelvoConnectionWrapperInterface> RpcInvoker::connect() {
    std::string host;
    if (!HttpUtils::extractHostFromUrl(url_, host)) return nullptr;
    const std::shared_ptr<UTelvoConnectionManager> cache = session_.connections ? session_.connections() : nullptr;
    if (!cache || !session_.connect) {
        // A session without device connections (one that never logged in).
        errorCode_ = Event::NOT_LOGGED_IN;
        errorMessage_ = host;
        return nullptr;
    }
    const unsigned readyWait = session_.framingReadyWaitMs;
    const auto& connectDevice = session_.connect;
    bool peerNotMicro = false;
    // Makes the link and its wrapper on behalf of connectOnce(). It captures locals of connect()
    // by reference, so it must not be kept or run after connect() returns.
    const auto makeWrapper = [&](const std::string& target, std::shared_ptr<UTelvoConnectionWrapperInterface>& wrapper,
                                 int& error) {
        std::shared_ptr<UTelvoLink> connection;
        if (!connectDevice(target, connection, error) || !connection) return false;
        if (!connection->isOtherPeerMicroDevice()) {
            TLOG_ERROR << "Never here - all other peers are micro devices nowadays";
            // Remembered outside the callback so that the failure branch below leaves
            // errorMessage_ alone in this case instead of storing the host.
            peerNotMicro = true;
            error = Event::INTERNAL_ERROR;
            connection->close();
            return false;
        }
        // The link is moved in so that no reference stays behind here: the wrapper's destructor
        // closes the link only when it is the last holder.
        wrapper = std::make_shared<UTelvoGspConnection>(std::move(connection), readyWait);
        return true;
    };
    std::shared_ptr<UTelvoConnectionWrapperInterface> wrapper;
    int error = Event::INTERNAL_ERROR;
    if (!cache->connectOnce(host, makeWrapper, wrapper, error)) {
        errorCode_ = error;
        if (!peerNotMicro) errorMessage_ = host;
        return nullptr;
    }
    return wrapper;
}

bool RpcInvoker::sendAndReceive(const std::shared_ptr<UTelvoConnectionWrapperInterface>& wrapper,
                                const std::string& host, unsigned char* request, unsigned requestLength,
                                unsigned char* response, unsigned responseCapacity, unsigned& responseLength) {
    if (wrapper && wrapper->isOpen()) {
        // Both settings are signed, while the wrapper takes unsigned milliseconds. Values of zero
        // or less are passed as 0, since a plain cast would turn -1 into a huge timeout.
        const int retransmit = Configuration::instance->timeoutRemoteMicroXmit(false);
        const int complete = Configuration::instance->timeoutRemoteMicroComplete(false);
        // The request buffer is also the receive buffer, and the size announced for it is
        // responseCapacity. It must therefore have at least that many bytes, and the encoded
        // request is lost once a reply arrives.
        if (wrapper->sendAndReceive(reinterpret_cast<char*>(request), responseCapacity, requestLength, responseLength,
                                    complete > 0 ? static_cast<unsigned>(complete) : 0u,
                                    retransmit > 0 ? static_cast<unsigned>(retransmit) : 0u, errorCode_,
                                    deviceExceptionCode_)) {
            // Keeps the copy below within the caller's response buffer, whatever length was
            // reported.
            if (responseLength > responseCapacity) responseLength = responseCapacity;
            std::memcpy(response, request, responseLength);
            TLOG_TRACE << "Successfully sent " << requestLength << " and received " << responseLength << " bytes";
            return true;
        }
    }
    // An application exception is an answer from the device, so the connection works and stays in
    // the cache. Other failures go on to the removal below.
    if (errorCode_ == Event::UTELVO_APPLICATION_EXCEPTION) {
        TLOG_WARN << "Communication with device ok, but device application threw exception " << deviceExceptionCode_;
        errorMessage_ = Event::exception(deviceExceptionCode_);
        return false;
    }
    TLOG_WARN << "Communication with device failed, removing connection from cache - ec=" << errorCode_;
    const std::shared_ptr<UTelvoConnectionManager> cache = session_.connections ? session_.connections() : nullptr;
    if (cache) {
        cache->removeConnection(host, wrapper);
    } else if (wrapper && wrapper->isOpen()) {
        // With no cache to remove the wrapper from, an open connection is closed directly.
        wrapper->close();
    }
    return false;
}

}  // namespace telvo
