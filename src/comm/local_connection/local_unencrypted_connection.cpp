/*
 * Connects to a discovered device without encryption, using a single U_CONNECT request that the
 * base class resends until an answer settles it or the send limit is reached. handlePacket() turns
 * the device's notification into an error or, together with its capability and TSI part, into a
 * result holding the socket. Both ways end in deliver(), which takes the callback out, stops the
 * timer and socket operations, and posts the outcome to the strand.
 */
#include "comm/local_connection/local_unencrypted_connection.h"

#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "comm/local_connection/lc_packet_util.h"
#include "comm/local_connection/local_handshake.h"
#include "comm/packet/packet.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

class LocalUnencryptedConnectionImpl : public LocalHandshake {
public:
    LocalUnencryptedConnectionImpl(LocalConnectionOptions options, LocalDiscoveredPeer peer,
                                   LocalUnencryptedConnection::Callback callback)
        : LocalHandshake(std::move(options), std::move(peer)), callback_(std::move(callback)) {}

    // Runs after construction because post() needs the owning shared_ptr. tsiCP is checked first,
    // since sendRequest() and handlePacket() dereference it without a test.
    void init() {
        if (!options_.tsiCP) {
            post([this] { fail(make_error_code(err_missing_clientpeer_tsi)); });
            return;
        }
        openSocket();
        post([this] {
            startPhase();
            startReceiving();
        });
    }

    void abort() {
        // Reports the cancellation without sending the device a notice. After an outcome was
        // delivered, fail() returns at once, so the abort from the destructor is harmless then.
        post([this] { fail(make_error_code(err_canceled)); });
    }

private:
    void sendRequest() override {
        auto packet = std::make_shared<Packet>(2, LCPacketUtil::U_CONNECT, TSI(*options_.tsiCP, 0, 0), 0, 0);
        packet->insertPayload(LCPacketUtil::createIpxPayload());
        packet->insertPayload(LCPacketUtil::createCpIdPayload(options_.email));
        packet->insertPayload(
            LCPacketUtil::createFingerprintPayload(peer_.info.hasInfo(MicroInfo::FP), options_.fingerprint));
        sendPacket(packet);
    }

    void handlePacket(const std::shared_ptr<Packet>& packet) override {
        if (!LCPacketUtil::verifyUConnectResponse(packet)) return;
        boost::optional<boost::system::error_code> outcome = LCPacketUtil::getNotification(packet);
        // An answer without a notification, or an accepting one that lacks the capability or the
        // TSI part, is dropped; the resends go on and a later answer can still complete the
        // connect.
        if (!outcome) return;
        if (*outcome) {
            fail(*outcome);
            return;
        }
        boost::optional<PeerCapability> capability = LCPacketUtil::getCapability(packet);
        boost::optional<uint32_t> part = LCPacketUtil::getNotificationTSI(packet);
        if (!capability || !part) return;
        // The session's TSI joins the client's part with the one the device assigned: with tsiCP 5
        // and a device part of 9, the request carried TSI(5, 0, 0) and the result holds TSI(5, 9,
        // 0).
        connectSuccess(TSI(*options_.tsiCP, *part, 0), *capability);
    }

    void connectSuccess(const TSI& tsi, const PeerCapability& capability) {
        if (finished()) return;
        // The consumers read the device's items from the result, as they do after a
        // pre-shared-key connect.
        LocalUnencryptedResult result{socket_, tsi, peer_.endpoint, capability, peer_.info};
        deliver(LocalUnencryptedConnection::Outcome(std::move(result)));
    }

    void fail(const boost::system::error_code& ec) override {
        if (finished()) return;
        deliver(LocalUnencryptedConnection::Outcome(ec));
    }

    void deliver(LocalUnencryptedConnection::Outcome outcome) {
        LocalUnencryptedConnection::Callback callback;
        callback.swap(callback_);
        // Must precede the callback, because cancelling later would also stop operations that the
        // socket's new owner has begun.
        finish();
        if (callback) post([callback, outcome] { callback(outcome); });
    }

    LocalUnencryptedConnection::Callback callback_;
};

LocalUnencryptedConnection::LocalUnencryptedConnection(LocalConnectionOptions options, LocalDiscoveredPeer peer,
                                                       Callback callback)
    : impl_(std::make_shared<LocalUnencryptedConnectionImpl>(std::move(options), std::move(peer),
                                                             std::move(callback))) {
    impl_->init();
}

// The posted step keeps the implementation alive, so a cancelled attempt may still run the
// callback after this handle is destroyed.
LocalUnencryptedConnection::~LocalUnencryptedConnection() { abort(); }

void LocalUnencryptedConnection::abort() { impl_->abort(); }

}  // namespace telvo
