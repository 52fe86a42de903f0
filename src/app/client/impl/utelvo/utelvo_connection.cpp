/*
 * Runs request/response exchanges over a device link and translates framing results into event
 * codes. UTelvoGspConnection waits until the link's framing has settled, lets it do the exchange
 * in the caller's buffer, and passes the result to handleSendAndReceiveResult(). The remaining
 * methods forward to the link and give an empty or neutral answer when there is none. The link is
 * shared, and its framing is fetched anew for each use.
 */
#include "app/client/impl/utelvo/utelvo_connection.h"

#include <cstdint>
#include <ostream>

#include "base/event.h"
#include "base/log.h"
#include "util/buffer.h"
#include "util/nicewait.h"

namespace telvo {

TELVO_LOG_MODULE(BROWSER);

std::ostream& operator<<(std::ostream& out, ConnectionType type) {
    // Indexed by the enum's value, so the order must match ConnectionType: TCP is 1 and prints the
    // second name. A new enumerator needs a name here and a higher bound below.
    static const char* const kNames[] = {"P2P", "TCP", "HTTP", "LocalLegacy", "LocalConnection", "Framing", "Unknown"};
    const int value = static_cast<int>(type);
    if (value >= 0 && value <= 6) out << kNames[value];
    return out;
}

bool UTelvoConnectionWrapperInterface::handleSendAndReceiveResult(int result, const char* buffer,
                                                                  unsigned& responseLength, int& status,
                                                                  int& exceptionCode) {
    // The default for results without a code of their own: NONE_AVAIL, CLOSED, ERR, INV_OP,
    // unknown values and a notification that cannot be read.
    status = Event::DATA_TRANSMISSION_PROBLEM;
    switch (result) {
        case Framing::OK:
            status = Event::OK;
            TLOG_TRACE << "Framing send/recv successfully completed (received " << responseLength << " bytes)";
            return true;
        case Framing::NOTIFICATION: {
            uint32_t code = 0;
            const IBuffer in(reinterpret_cast<const uint8_t*>(buffer), buffer != nullptr ? responseLength : 0);
            // An exception code takes four bytes. A notification of 3 bytes, or one with a null
            // buffer, goes to the other branch: exceptionCode becomes -1 and status stays
            // DATA_TRANSMISSION_PROBLEM, which makes RpcInvoker drop the connection instead of
            // reporting a device exception.
            if (responseLength >= 4 && in.read(code)) {
                status = Event::UTELVO_APPLICATION_EXCEPTION;
                exceptionCode = static_cast<int>(code);
                TLOG_TRACE << "Device sent application exception " << exceptionCode;
            } else {
                exceptionCode = -1;
                TLOG_WARN << "Device sent exception but it could not be read from buffer - considering this a "
                             "non-application problem";
            }
            return false;
        }
        case Framing::NONE_AVAIL:
            TLOG_ERROR << "Framing send/recv error: NONE_AVAIL";
            return false;
        case Framing::RECV_FAIL:
            status = Event::QUERY_RESPONSE_RECV_FAILURE;
            TLOG_ERROR << "Framing send/recv error: RECV_FAIL";
            return false;
        case Framing::SEND_FAIL:
            status = Event::QUERY_SEND_FAILURE;
            TLOG_ERROR << "Framing send/recv error: SEND_FAIL";
            return false;
        case Framing::CLOSED:
            TLOG_ERROR << "Framing send/recv error: CLOSED";
            return false;
        case Framing::ERR:
            TLOG_ERROR << "Framing send/recv error: ERR";
            return false;
        case Framing::INV_OP:
            TLOG_ERROR << "Framing send/recv error: INV_OP";
            return false;
        default:
            TLOG_ERROR << "An error occurred when communicating with Telvo device, status = " << result;
            return false;
    }
}

UTelvoGspConnection::UTelvoGspConnection(std::shared_ptr<UTelvoLink> connection, unsigned framingReadyWaitMs)
    : connection_(std::move(connection)), framingReadyWaitMs_(framingReadyWaitMs) {}

UTelvoGspConnection::~UTelvoGspConnection() {
    // A destructor is noexcept by default, so an exception leaving close() would end the process;
    // hence both handlers.
    try {
        if (connection_ && connection_.use_count() == 1 && connection_->isOpen()) connection_->close();
    } catch (const std::exception& e) {
        TLOG_ERROR << "Closing a device connection failed: " << e.what();
    } catch (...) {
        TLOG_ERROR << "Closing a device connection failed";
    }
}

bool UTelvoGspConnection::sendAndReceive(char* buffer, unsigned bufferSize, unsigned requestLength,
                                         unsigned& responseLength, unsigned completeTimeoutMs,
                                         unsigned retransmitIntervalMs, int& status, int& exceptionCode) {
    // A link without a framing at the start fails at once, without waiting. This and the other
    // early returns leave status and exceptionCode untouched.
    if (!connection_ || !connection_->framing()) {
        TLOG_WARN << "Framing pointer not available";
        return false;
    }
    // A settled framing is used at once; only one that is not settled yet is waited for (a pause
    // before the first look would give the processor away on every call).
    NiceWait ready(framingReadyWaitMs_);
    std::shared_ptr<UTelvoFraming> framing;
    for (;;) {
        // Closed meanwhile (its session closed, say): it will never settle.
        if (!connection_->isOpen()) {
            TLOG_WARN << "Connection closed while its framing was not ready";
            return false;
        }
        // Fetched on every pass because the connection may move to another framing while this
        // waits. An empty one counts as not settled here. The shared pointer also keeps the chosen
        // framing alive during the exchange.
        framing = connection_->framing();
        if (framing && framing->isUnique()) break;
        // Checked only after a look at the framing, so a settled one is accepted even if the
        // configured wait is 0.
        if (ready.timeOut()) {
            TLOG_WARN << "Framing not ready within " << framingReadyWaitMs_ << " ms";
            return false;
        }
    }
    TLOG_TRACE << "Framing is ready, continuing";
    // The reply overwrites the request from the start of the buffer, so the handler below finds a
    // notification's exception code at its beginning.
    const int result = framing->sendRecv(reinterpret_cast<unsigned char*>(buffer), bufferSize, requestLength,
                                         responseLength, static_cast<int>(completeTimeoutMs),
                                         static_cast<int>(retransmitIntervalMs));
    return handleSendAndReceiveResult(result, buffer, responseLength, status, exceptionCode);
}

void UTelvoGspConnection::close() {
    if (connection_) connection_->close();
}

bool UTelvoGspConnection::isOpen() { return connection_ && connection_->isOpen(); }

std::string UTelvoGspConnection::customUrl() { return connection_ ? connection_->customUrl() : std::string(); }

void UTelvoGspConnection::setCustomUrl(const std::string& url) {
    if (connection_) connection_->setCustomUrl(url);
}

std::string UTelvoGspConnection::microVersion() {
    return connection_ ? connection_->microVersion() : std::string();
}

void UTelvoGspConnection::setMicroVersion(const std::string& version) {
    if (connection_) connection_->setMicroVersion(version);
}

ConnectionType UTelvoGspConnection::connectionType() {
    const std::shared_ptr<UTelvoFraming> framing = connection_ ? connection_->framing() : nullptr;
    if (!framing) return ConnectionType::Unknown;
    // The two numberings differ, so a cast would not do: P2P_UDP is 4 while ConnectionType::P2P is
    // 0. HTTP and Framing are not produced by this mapping.
    switch (framing->framingType()) {
        case framing_kind::P2P_UDP:
            return ConnectionType::P2P;
        case framing_kind::LOCAL_UDP:
            return ConnectionType::LocalConnection;
        case framing_kind::LOCAL_MICRO:
            return ConnectionType::LocalLegacy;
        // The three relay kinds are all reported as TCP, so callers cannot tell them apart by this
        // value.
        case framing_kind::RELAY_TCP:
        case framing_kind::RELAY_OTHER:
        case framing_kind::RELAY_DEVICE_FALLBACK:
            return ConnectionType::TCP;
        default:
            return ConnectionType::Unknown;
    }
}

}  // namespace telvo
