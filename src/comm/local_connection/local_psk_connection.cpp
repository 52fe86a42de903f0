/*
 * Connects to a discovered device with a pre-shared key in two phases, each resent by the base
 * class until it is answered or the send limit is reached. The CONNECT answer must pass the
 * integrity check and echo the client's nonce; its values are then kept in handshake_ and the
 * VERIFY phase starts. An accepted VERIFY answer leads to a fresh data context keyed from
 * handshake_, which goes out in the result with the socket. Success and failure both pass through
 * deliver(), which empties callback_ so that one outcome is reported.
 */
#include "comm/local_connection/local_psk_connection.h"

#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "comm/local_connection/lc_packet_util.h"
#include "comm/local_connection/local_handshake.h"
#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"
#include "crypto/shared_key_crypto_aes.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// Apart from init(), which sets fields only before its first post, the work runs on the strand, so
// phase_, aborting_ and the other fields need no lock.
class LocalPskConnectionImpl : public LocalHandshake {
public:
    enum Phase { CONNECT = 0, VERIFY = 1 };

    LocalPskConnectionImpl(LocalConnectionOptions options, LocalDiscoveredPeer peer,
                           LocalPskConnection::Callback callback)
        : LocalHandshake(std::move(options), std::move(peer)),
          callback_(std::move(callback)),
          handshakeContext_(CryptoContext::create()) {}

    // Separate from the constructor because post() needs the owning shared_ptr. The checks on psk
    // and tsiCP come before the requests start, and sendRequest() dereferences both without
    // testing them again. Failures are posted, so none is reported from inside the owner's
    // constructor call.
    void init() {
        openSocket();
        if (!options_.psk) {
            post([this] { fail(make_error_code(err_crypto_context_init_2)); });
            return;
        }
        if (!handshake_.valid() || !handshakeContext_->initUtelvoSharedKey(true, options_.deviceId, options_.psk->key)) {
            post([this] { fail(make_error_code(err_crypto_context_init)); });
            return;
        }
        if (!options_.tsiCP) {
            post([this] { fail(make_error_code(err_missing_clientpeer_tsi)); });
            return;
        }
        // Until the device has answered, an abort notice can carry only the client's part of the
        // TSI.
        exceptionTsi_ = TSI(*options_.tsiCP, 0, 0);
        post([this] {
            startPhase();
            startReceiving();
        });
    }

    void abort() {
        post([this] { userAbort(); });
    }

private:
    std::shared_ptr<Packet> protectedPacket(uint8_t type, const TSI& tsi) {
        return std::make_shared<Packet>(2, type, tsi, 0, 0);
    }

    // Call this after the last payload has been inserted, as it completes the packet with its
    // integrity data. A packet that cannot be protected ends the attempt instead of going out
    // without it.
    void sendProtected(const std::shared_ptr<Packet>& packet) {
        if (!packet->insertSharedIntegrity(handshakeContext_)) {
            fail(make_error_code(err_invalid_packet));
            return;
        }
        sendPacket(packet);
    }

    void sendRequest() override {
        // The timer keeps running while the abort notice is being sent; without this test a resend
        // could follow the notice and ask for the connection again.
        if (aborting_) return;
        if (phase_ == CONNECT) {
            auto packet = protectedPacket(LCPacketUtil::U_CONNECT_PSK, TSI(*options_.tsiCP, 0, 0));
            packet->insertPayload(LCPacketUtil::createKeyIdPayload(options_.psk->keyId));
            packet->insertPayload(LCPacketUtil::createCpIdPayload(options_.email));
            packet->insertPayload(
                LCPacketUtil::createFingerprintPayload(peer_.info.hasInfo(MicroInfo::FP), options_.fingerprint));
            packet->insertPayload(LCPacketUtil::createProposedCapabilityPayload());
            // Each resend carries the same nonce from handshake_, so an answer to an earlier copy
            // of the request still passes the challenge check.
            packet->insertPayload(LCPacketUtil::createNoncePayload(handshake_.initiatorNonce.data(),
                                                                   handshake_.initiatorNonce.size()));
            packet->insertPayload(LCPacketUtil::createEmptyCryptoPayload(handshakeContext_));
            sendProtected(packet);
        } else {
            auto packet = protectedPacket(LCPacketUtil::U_VERIFY, deviceTsi_);
            packet->insertPayload(LCPacketUtil::createVerifyCryptoPayload(
                handshakeContext_, handshake_.initiatorRandom, handshake_.responderNonce));
            sendProtected(packet);
        }
    }

    void handlePacket(const std::shared_ptr<Packet>& packet) override {
        // An answer counts only in the phase that asked for it. A second U_CONNECT_PSK answer
        // arriving in VERIFY is dropped, so it can neither restart the phase nor replace the
        // values the device is already verifying.
        if (!packet || aborting_) return;
        const uint8_t type = packet->type();
        const bool exception = packet->isException();
        if (type == LCPacketUtil::U_CONNECT_PSK && phase_ == CONNECT) {
            exception ? handleException(packet) : handleUConnectPskPacket(packet);
        } else if (type == LCPacketUtil::U_VERIFY && phase_ == VERIFY) {
            exception ? handleException(packet) : handleUVerifyPskPacket(packet);
        }
    }

    // Devices refuse in the clear; a refusal can only end the attempt, never establish it.
    void handleException(const std::shared_ptr<Packet>& packet) {
        if (!packet->readPayloads(boost::shared_ptr<CryptoContext>())) return;
        if (auto outcome = LCPacketUtil::getNotification(packet)) {
            // An exception that carries a success code is ignored, and the resends go on.
            if (*outcome) fail(*outcome);
        }
    }

    // An answer that fails verification or lacks a payload is dropped without ending the attempt,
    // so a later proper answer can still succeed. A wrong echo or missing capabilities do end it,
    // the latter with a notice to the device.
    void handleUConnectPskPacket(const std::shared_ptr<Packet>& packet) {
        if (!LCPacketUtil::verifyUConnectPskResponse(packet, handshakeContext_)) return;
        auto capability = LCPacketUtil::getCapability(packet);
        auto nonce = LCPacketUtil::getResponderNonce(packet);
        auto random = LCPacketUtil::getEncryptedResponderRandom(packet);
        auto echo = LCPacketUtil::getEncryptedInitiatorNonce(packet);
        if (!capability || !nonce || !random || !echo) return;
        if (!handshake_.validateChallengeInInitiator(echo->data())) {
            fail(make_error_code(err_challenge_failed));
            return;
        }
        if (!LCPacketUtil::verifyCapabilities(*capability)) {
            abortConnectionAttempt(make_error_code(err_device_missing_capabilities));
            return;
        }
        // Checked before anything is kept: an answer for another session must not change the
        // values the data key is derived from.
        if (packet->tsiCP() != *options_.tsiCP) {
            TLOG_ERROR << "tsi received in U_CONNECT_PSK packet does not match tsi provided";
            return;
        }
        handshake_.responderNonce = *nonce;
        handshake_.responderRandom = *random;
        capability_ = *capability;
        // This TSI goes into the VERIFY request, is what the VERIFY answer is checked against, and
        // becomes the TSI of the result.
        deviceTsi_ = packet->tsi();
        exceptionTsi_ = packet->tsi();
        // The answer passed the key's integrity check and echoed the challenge under the key:
        // the device holds the key. Only from here can the attempt succeed.
        keyProven_ = true;
        phase_ = VERIFY;
        // The send counter restarts, so VERIFY gets the full limit again: with maxSends 3, an
        // attempt sends at most three requests in each phase, six in all.
        startPhase();
    }

    void handleUVerifyPskPacket(const std::shared_ptr<Packet>& packet) {
        // Anyone who saw the attempt can send a clear answer: only one for this attempt's TSI, with
        // a valid trailer where the device sends one, may end it.
        if (!LCPacketUtil::verifyUVerifyPskResponse(packet, handshakeContext_, deviceTsi_)) return;
        auto outcome = LCPacketUtil::getNotification(packet);
        if (!outcome) return;
        if (*outcome) {
            fail(*outcome);
            return;
        }
        if (!keyProven_) return;
        // handshakeContext_ is keyed with the pre-shared key and serves the exchange only. The
        // result gets a context of its own, keyed from the nonces and randoms now complete in
        // handshake_.
        auto data = CryptoContext::create();
        if (!data->initUtelvoSharedKey(true, handshake_)) {
            fail(make_error_code(err_crypto_context_init));
            return;
        }
        connectSuccess(data);
    }

    void connectSuccess(const boost::shared_ptr<CryptoContext>& data) {
        if (finished()) return;
        LocalPskResult result{socket_, deviceTsi_, peer_.endpoint, capability_, peer_.info, data};
        deliver(LocalPskConnection::Outcome(std::move(result)));
    }

    void fail(const boost::system::error_code& ec) override {
        if (finished()) return;
        deliver(LocalPskConnection::Outcome(ec));
    }

    // finish() comes before the callback is posted: its cancel acts on the whole socket and would
    // otherwise hit operations the receiver of the result has already started. Posting also lets
    // the current handler return first, so the callback may destroy the connection's handle.
    void deliver(LocalPskConnection::Outcome outcome) {
        LocalPskConnection::Callback callback;
        callback.swap(callback_);
        finish();
        if (callback) post([callback, outcome] { callback(outcome); });
    }

    // Tells the device in the clear that the attempt is given up, then reports the error.
    void abortConnectionAttempt(const boost::system::error_code& ec) {
        if (aborting_ || finished()) return;
        // The first reason wins: if capabilities are missing and the owner aborts while the notice
        // is being sent, the missing capabilities are reported.
        aborting_ = true;
        auto packet = std::make_shared<Packet>(2, LCPacketUtil::U_CONNECT_PSK, exceptionTsi_, 0, 0);
        packet->setException();
        packet->insertPayload(LCPacketUtil::createNotifyPayload(LCPacketUtil::NOTIFY_ABORT));
        // fail() waits for the send to complete because it leads to finish(), which would cancel a
        // notice still on its way out.
        sendPacket(packet, [this, ec] { fail(ec); });
    }

    void userAbort() {
        // The handle's destructor aborts even after an outcome was delivered. callback_ is empty
        // by then, so the device of an established connection gets no abort notice.
        if (callback_ && !finished()) abortConnectionAttempt(make_error_code(err_canceled));
    }

    LocalPskConnection::Callback callback_;
    SharedKeyHandshake handshake_;
    boost::shared_ptr<CryptoContext> handshakeContext_;
    TSI exceptionTsi_;
    TSI deviceTsi_;
    PeerCapability capability_;
    Phase phase_ = CONNECT;
    bool keyProven_ = false;
    bool aborting_ = false;
};

LocalPskConnection::LocalPskConnection(LocalConnectionOptions options, LocalDiscoveredPeer peer, Callback callback)
    : impl_(std::make_shared<LocalPskConnectionImpl>(std::move(options), std::move(peer), std::move(callback))) {
    impl_->init();
}

// Only posts the abort. The implementation lives on until the notice is sent and the error
// reported, so the callback can still run after the handle is gone and must not rely on it.
LocalPskConnection::~LocalPskConnection() { abort(); }

void LocalPskConnection::abort() { impl_->abort(); }

}  // namespace telvo
