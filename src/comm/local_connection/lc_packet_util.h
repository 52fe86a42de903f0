#pragma once

// The payloads of the local connect requests, and the readers and checks of the device's
// answers, shared by the unencrypted and the pre-shared-key local connections. Stateless.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "comm/packet/peercapability.h"
#include "util/buffer.h"
#include "util/tsi.h"

namespace telvo {

class CryptoContext;
class Packet;
class Payload;

// A buffer over bytes of its own.
class BufferOwner : public Buffer {
public:
    explicit BufferOwner(std::vector<uint8_t> bytes = {});

private:
    std::vector<uint8_t> bytes_;
};

class LCPacketUtil {
public:
    typedef std::array<uint8_t, 32> Value32;
    typedef std::array<uint8_t, 16> KeyId;

    // Packet types of the local connect dialogue.
    static constexpr uint8_t U_CONNECT = 131;
    static constexpr uint8_t U_VERIFY = 134;
    static constexpr uint8_t U_CONNECT_PSK = 135;
    // The notification the client sends to give up a pre-shared-key attempt.
    static constexpr uint32_t NOTIFY_ABORT = 0x800E;
    static constexpr uint32_t NOTIFY_BAD_KEY_ID = 0x800F;
    static constexpr uint32_t NOTIFY_CLIENT_MISSING_CAPABILITIES = 0x8010;
    static constexpr uint32_t NOTIFY_BAD_KEY = 0x8011;

    static bool verifyUConnectResponse(const std::shared_ptr<Packet>& packet);
    static bool verifyUConnectPskResponse(const std::shared_ptr<Packet>& packet,
                                          const boost::shared_ptr<CryptoContext>& context);
    static bool verifyUVerifyPskResponse(const std::shared_ptr<Packet>& packet);
    // The answer of this attempt: it carries the attempt's device TSI (all three parts), and a
    // trailer, when the device protects the answer, that checks under the handshake context.
    static bool verifyUVerifyPskResponse(const std::shared_ptr<Packet>& packet,
                                         const boost::shared_ptr<CryptoContext>& context, const TSI& deviceTsi);
    // Suite 8970 and the tag, framing-control and asynchronous bits.
    static bool verifyCapabilities(const PeerCapability& capability);

    static std::shared_ptr<Payload> createIpxPayload();
    static std::shared_ptr<Payload> createCpIdPayload(const boost::optional<std::string>& email);
    static std::shared_ptr<Payload> createFingerprintPayload(bool wanted,
                                                             const boost::optional<Value32>& fingerprint);
    static std::shared_ptr<Payload> createKeyIdPayload(const boost::optional<KeyId>& keyId);
    static std::shared_ptr<Payload> createProposedCapabilityPayload();
    static std::shared_ptr<Payload> createNoncePayload(const uint8_t* bytes, std::size_t n);
    static std::shared_ptr<Payload> createNotifyPayload(uint32_t code);
    static std::shared_ptr<Payload> createEmptyCryptoPayload(const boost::shared_ptr<CryptoContext>& context);
    static std::shared_ptr<Payload> createVerifyCryptoPayload(const boost::shared_ptr<CryptoContext>& context,
                                                              const Value32& random, const Value32& nonce);

    // The device's outcome: value 0 of the connection error category for success, else the
    // failure its notification stands for; empty for no or an unknown notification.
    static boost::optional<boost::system::error_code> getNotification(const std::shared_ptr<Packet>& packet);
    // The notification's code mapped as above.
    static boost::optional<boost::system::error_code> mapNotification(uint32_t code);
    static boost::optional<uint32_t> getNotificationTSI(const std::shared_ptr<Packet>& packet);
    static boost::optional<PeerCapability> getCapability(const std::shared_ptr<Packet>& packet);
    // The device's challenge: the clear, top-level NONCE only. Inside CRYPTO the device echoes
    // the client's own challenge, which must never be taken for the device's.
    static boost::optional<Value32> getResponderNonce(const std::shared_ptr<Packet>& packet);
    static boost::optional<Value32> getEncryptedResponderRandom(const std::shared_ptr<Packet>& packet);
    static boost::optional<Value32> getEncryptedInitiatorNonce(const std::shared_ptr<Packet>& packet);
};

}  // namespace telvo
