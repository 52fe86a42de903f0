/*
 * Runs request/response dialogues through a legacy connection and maps their result codes to
 * framing results. Each operation copies the connection pointer under mutex_ and then works on it
 * unlocked, so a close can run while a dialogue is in progress. framingClose takes the pointer
 * away; from then on framingState gives 1 and sendRecvBody gives CLOSED.
 */
#include "comm/framing/micro_local_framing.h"

#include <algorithm>
#include <climits>

#include "base/log.h"
#include "comm/framing/utelvo_connection.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(MICROPROTO);

namespace telvo {

namespace {
// Clamped before the cast: 4294967295 ms becomes 2147483647, where a plain cast would turn it into
// a negative wait.
int toInt(uint32_t ms) { return static_cast<int>(std::min<uint32_t>(ms, INT_MAX)); }
}  // namespace

std::shared_ptr<FramingMicroLocal> FramingMicroLocal::create(const std::string& queuePrefix, const std::string& name,
                                                             const std::shared_ptr<UTelvoConnection>& connection) {
    return std::shared_ptr<FramingMicroLocal>(new FramingMicroLocal(queuePrefix, name, connection));
}

FramingMicroLocal::FramingMicroLocal(const std::string& queuePrefix, const std::string& name,
                                     const std::shared_ptr<UTelvoConnection>& connection)
    : Framing(queuePrefix, name, true), connection_(connection) {}

// Only the reference goes: the adapter closes the framing before it lets go.
FramingMicroLocal::~FramingMicroLocal() = default;

std::shared_ptr<UTelvoConnection> FramingMicroLocal::connection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_;
}

int FramingMicroLocal::framingState() const {
    auto c = connection();
    return c && c->isOpen() ? 0 : 1;
}

Framing::result_t FramingMicroLocal::framingClose() {
    std::shared_ptr<UTelvoConnection> c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap lets just one of several concurrent closers get the connection; the others find
        // null and only log.
        c.swap(connection_);
    }
    if (c) {
        c->close();
    } else {
        TLOG_WARN << "Trying to close already closed connection";
    }
    stopReceiving();
    return CLOSED;
}

Framing::result_t FramingMicroLocal::send(const Buffer&, uint16_t, bool, const payloads_t&) { return INV_OP; }

Framing::result_t FramingMicroLocal::sendRecvBody(Buffer& buffer, uint16_t&, uint32_t waitMs, uint32_t retransmitMs) {
    // No framing mutex: the legacy connection serialises its dialogues itself.
    auto c = connection();
    if (!c) return CLOSED;
    int received = 0;
    const int res = c->dialogue(reinterpret_cast<char*>(buffer.start()), static_cast<int>(buffer.size()),
                                static_cast<int>(buffer.used()), received, toInt(waitMs), toInt(retransmitMs));
    TLOG_TRACE << "ucon_->dialogue() finished, res == " << res << ", rdLen == " << received;
    switch (res) {
    case UTelvoConnection::DLG_OK:
    case UTelvoConnection::DLG_DEVICE_ERROR:
        // The answer lies in the caller's buffer, where the request was, so the position is
        // rewound and then moved past the received bytes: 40 received bytes put it at start + 40.
        // A negative length, or one beyond size(), ends as RECV_FAIL with the buffer reset.
        buffer.reset();
        if (received >= 0 && static_cast<unsigned>(received) <= buffer.size() && buffer.goTo(buffer.start() + received)) {
            return res == UTelvoConnection::DLG_OK ? OK : NOTIFICATION;
        }
        TLOG_ERROR << (res == UTelvoConnection::DLG_OK ? "DLG_OK" : "DLG_DEVICE_ERROR") << ": buf.goForw() failed";
        break;
    case UTelvoConnection::DLG_RECEIVE_FAILURE:
        TLOG_TRACE << "DLG_RECEIVE_FAILURE";
        break;
    case UTelvoConnection::DLG_SEND_FAILURE:
        // Returns without the reset, unlike the receive failures below, so this method leaves the
        // request in the buffer.
        return SEND_FAIL;
    default:
        TLOG_ERROR << "Unexpected result from dialogue(): " << res;
        break;
    }
    buffer.reset();
    TLOG_TRACE << "Returning RECV_FAIL";
    return RECV_FAIL;
}

}  // namespace telvo
