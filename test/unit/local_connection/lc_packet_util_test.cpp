// Building the local connect payloads and reading the device's answers.
#include <gtest/gtest.h>

#include "comm/framing/telvo_error.h"
#include "comm/local_connection/lc_packet_util.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "support/log_capture.h"
#include "unit/local_connection/local_test_support.h"

namespace telvo {
namespace {

typedef LCPacketUtil LC;
typedef std::shared_ptr<Packet> PacketPtr;

// Makes one end of a shared-key connection. Two contexts understand each other when they have the
// same id and fill and opposite initiator flags; a different fill gives a stranger's key.
boost::shared_ptr<CryptoContext> keyed(bool initiator, const std::string& id, uint8_t fill) {
    auto c = CryptoContext::create();
    std::array<uint8_t, 16> key;
    key.fill(fill);
    EXPECT_TRUE(c->initUtelvoSharedKey(initiator, id, key));
    return c;
}

// Encodes an answer (with the trailer when a context is given) and returns it as received.
PacketPtr receivedAnswer(uint8_t type, std::vector<std::shared_ptr<Payload>> payloads,
                         const boost::shared_ptr<CryptoContext>& integrity = {}, bool response = true) {
    Packet shape(2, type, TSI(7, 9, 0), 0, 0);
    // The answer is derived from the request in shape. With response set to false the request
    // itself is sent, which gives a packet of the right type but the wrong direction.
    Packet answer(2, shape, uint32_t(0));
    Packet& out = response ? answer : shape;
    for (auto& p : payloads) EXPECT_TRUE(out.insertPayload(p));
    // Either branch finishes the packet, so all payloads have to be inserted before this point.
    if (integrity) {
        EXPECT_TRUE(out.insertSharedIntegrity(integrity));
    } else {
        EXPECT_TRUE(out.encode());
    }
    auto bytes = out.getOBuffer()->toVector();
    return Packet::create(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())));
}

// The same, with its clear payloads read as the connections read them.
PacketPtr readAnswer(uint8_t type, std::vector<std::shared_ptr<Payload>> payloads) {
    PacketPtr p = receivedAnswer(type, std::move(payloads));
    // The null context means that no key is at hand: this helper suits answers whose payloads are
    // all in the clear. Encrypted ones go through verifyUConnectPskResponse or a context of their
    // own.
    EXPECT_TRUE(p->readPayloads(boost::shared_ptr<CryptoContext>()));
    return p;
}

// Without data the size is 0 and the pointer may be null.
std::shared_ptr<Payload> notify(uint32_t code, std::vector<uint8_t> data = {}) {
    return std::make_shared<PayloadNotify>(code, static_cast<unsigned>(data.size()), data.data());
}

LC::Value32 value(uint8_t fill) {
    LC::Value32 v;
    v.fill(fill);
    return v;
}

TEST(LCPacketChecks, UConnectAnswerShape) {
    EXPECT_TRUE(LC::verifyUConnectResponse(receivedAnswer(LC::U_CONNECT, {notify(1)})));
    // Same type and payload as the line above, but sent as a request, so the direction alone
    // causes the refusal.
    EXPECT_FALSE(LC::verifyUConnectResponse(receivedAnswer(LC::U_CONNECT, {notify(1)}, {}, false)));
    EXPECT_FALSE(LC::verifyUConnectResponse(receivedAnswer(LC::U_CONNECT_PSK, {notify(1)})));
    // A missing packet is an ordinary refusal, so callers need no null check before this one.
    EXPECT_FALSE(LC::verifyUConnectResponse(nullptr));
    EXPECT_TRUE(LC::verifyUVerifyPskResponse(receivedAnswer(LC::U_VERIFY, {notify(1)})));
    EXPECT_FALSE(LC::verifyUVerifyPskResponse(receivedAnswer(LC::U_CONNECT, {notify(1)})));
}

TEST(LCPacketChecks, PskAnswerNeedsTheKeysTrailer) {
    auto device = keyed(false, "dev", 0x11);
    auto client = keyed(true, "dev", 0x11);
    // Shares the id with the real device and differs only in the key.
    auto stranger = keyed(false, "dev", 0x22);
    auto good = receivedAnswer(LC::U_CONNECT_PSK, {LC::createVerifyCryptoPayload(device, value(1), value(2))}, device);
    // Must come before the getters: the check also reads the encrypted payload, and they find
    // their values only after that.
    ASSERT_TRUE(LC::verifyUConnectPskResponse(good, client));
    // The first value given to createVerifyCryptoPayload comes back as the responder's random, the
    // second as the initiator's nonce. Different fills would expose a swap.
    EXPECT_EQ(value(1), *LC::getEncryptedResponderRandom(good));
    EXPECT_EQ(value(2), *LC::getEncryptedInitiatorNonce(good));
    // Encrypted and signed with one and the same key, so the packet is consistent in itself and
    // fails only against the client's key.
    auto forged =
        receivedAnswer(LC::U_CONNECT_PSK, {LC::createVerifyCryptoPayload(stranger, value(1), value(2))}, stranger);
    EXPECT_FALSE(LC::verifyUConnectPskResponse(forged, client));
    // After a failed check nothing from the encrypted payload may be available.
    EXPECT_FALSE(LC::getEncryptedInitiatorNonce(forged));
}

struct NotifyCase {
    uint32_t code;
    // Zero and none are different results: code 1 gives an outcome whose value is 0, meaning
    // success, while an unknown code gives no outcome at all.
    boost::optional<int> error;  // none: no outcome
};

class LCNotify : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(LCNotify, MapsCode) {
    const NotifyCase c = GetParam();
    auto outcome = LC::getNotification(readAnswer(LC::U_CONNECT, {notify(c.code)}));
    // Compares presence first, since the lines below dereference both optionals.
    ASSERT_EQ(static_cast<bool>(c.error), static_cast<bool>(outcome));
    if (!outcome) return;
    EXPECT_EQ(*c.error, outcome->value());
    // Error categories are told apart by address, so the same number in another category would be
    // a different error.
    EXPECT_EQ(&TelvoErrorCategoryContainer::category(), &outcome->category());
}

// The names carry the code in decimal, for example code_32772 for 0x8004, and stay unique as long
// as no code is listed twice.
INSTANTIATE_TEST_SUITE_P(Codes, LCNotify,
                         ::testing::Values(NotifyCase{1, 0}, NotifyCase{0x8004, 25}, NotifyCase{0x8008, 26},
                                           NotifyCase{0x8009, 24}, NotifyCase{0x800F, 32}, NotifyCase{0x8010, 34},
                                           NotifyCase{0x8011, 33}, NotifyCase{0x800E, boost::none},
                                           NotifyCase{2, boost::none}),
                         [](const auto& info) { return "code_" + std::to_string(info.param.code); });

TEST(LCNotifyLog, UnknownCodeIsLoggedInDecimal) {
    test::ScopedCapture capture;
    // 0x800E is 32768 + 14 = 32782, the number expected in the log.
    EXPECT_FALSE(LC::getNotification(readAnswer(LC::U_CONNECT, {notify(0x800E)})));
    EXPECT_TRUE(capture->contains("Unhandled Notification type in local connect 32782"));
    // An answer without any notification also gives no outcome, but is logged with a message of
    // its own.
    EXPECT_FALSE(LC::getNotification(readAnswer(LC::U_CONNECT, {})));
    EXPECT_TRUE(capture->contains("Could not parse the response."));
}

TEST(LCNotifyTsi, FourBytesOnly) {
    // The bytes are read with the highest first: 1 * 256 + 2 = 258.
    EXPECT_EQ(258u, *LC::getNotificationTSI(readAnswer(LC::U_CONNECT, {notify(1, {0, 0, 1, 2})})));
    // Started after the good read, so the count of two belongs to the three-byte and the five-byte
    // data alone.
    test::ScopedCapture capture;
    EXPECT_FALSE(LC::getNotificationTSI(readAnswer(LC::U_CONNECT, {notify(1, {0, 1, 2})})));
    EXPECT_FALSE(LC::getNotificationTSI(readAnswer(LC::U_CONNECT, {notify(1, {0, 0, 0, 1, 2})})));
    EXPECT_EQ(2u, capture->count("Bad response"));
}

TEST(LCNotifyInsideCrypto, IsFound) {
    auto device = keyed(false, "dev", 0x11);
    auto client = keyed(true, "dev", 0x11);
    auto crypto = std::make_shared<PayloadCrypto>(device->dataCode.load(), device);
    // The notification is only inside CRYPTO, with none in the clear, so finding it shows that the
    // search goes into the decrypted payload.
    crypto->insertPayload(notify(0x8009));
    auto answer = receivedAnswer(LC::U_CONNECT_PSK, {crypto}, device);
    // Decrypts as well as checks; getNotification relies on it having run.
    ASSERT_TRUE(LC::verifyUConnectPskResponse(answer, client));
    EXPECT_EQ(24, LC::getNotification(answer)->value());
}

// The device echoes the client's challenge inside CRYPTO; put first, it must not be taken for
// the device's own challenge. (Under the null suite, so that CRYPTO need not come last.)
TEST(LCResponderNonce, OnlyTheClearTopLevelNonce) {
    auto context = CryptoContext::create();
    auto crypto = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL, context);
    ASSERT_TRUE(crypto->insertPayload(LC::createNoncePayload(value(0xEC).data(), 32)));
    // The echo (0xEC) comes before the device's own nonce (0xDE), so code that takes the first
    // nonce it meets would return the wrong one.
    auto echoFirst = receivedAnswer(LC::U_CONNECT_PSK, {crypto, LC::createNoncePayload(value(0xDE).data(), 32)});
    ASSERT_TRUE(echoFirst->readPayloads(context));
    // Proves that CRYPTO was really read. Otherwise the next line could pass merely because the
    // echo was never seen.
    ASSERT_EQ(value(0xEC), *LC::getEncryptedInitiatorNonce(echoFirst));
    EXPECT_EQ(value(0xDE), *LC::getResponderNonce(echoFirst));

    auto device = keyed(false, "dev", 0x11);
    auto client = keyed(true, "dev", 0x11);
    auto onlyInside =
        receivedAnswer(LC::U_CONNECT_PSK, {LC::createVerifyCryptoPayload(device, value(1), value(0xEC))}, device);
    ASSERT_TRUE(LC::verifyUConnectPskResponse(onlyInside, client));
    // With no clear nonce the result is empty. It must not fall back to the echo inside CRYPTO,
    // although that one has been decrypted by now.
    EXPECT_FALSE(LC::getResponderNonce(onlyInside));
}

TEST(LCValues, ExactlyThirtyTwoBytes) {
    // One byte below and one above the limit: a short value is not padded and a long one is not
    // cut.
    for (std::size_t n : {31u, 33u}) {
        std::vector<uint8_t> bytes(n, 5);
        EXPECT_FALSE(LC::getResponderNonce(readAnswer(LC::U_CONNECT_PSK, {LC::createNoncePayload(bytes.data(), n)})))
            << n;
    }
}

TEST(LCBuilders, AbsentInputsLeaveThePayloadOut) {
    Packet p(2, LC::U_CONNECT, TSI(1, 0, 0), 0, 0);
    const unsigned before = p.length();
    // Both conditions of the fingerprint are tried in turn: a value with the flag off, then the
    // flag on with no value. The last line of the test has both and is the one that goes in.
    EXPECT_FALSE(p.insertPayload(LC::createFingerprintPayload(false, value(1))));
    EXPECT_FALSE(p.insertPayload(LC::createFingerprintPayload(true, boost::none)));
    EXPECT_FALSE(p.insertPayload(LC::createCpIdPayload(boost::none)));
    EXPECT_FALSE(p.insertPayload(LC::createKeyIdPayload(boost::none)));
    // A rejected payload must leave no trace, neither in the length nor in the count.
    EXPECT_EQ(before, p.length());
    EXPECT_EQ(0u, p.countPayloads());
    EXPECT_TRUE(p.insertPayload(LC::createFingerprintPayload(true, value(1))));
}

TEST(LCCapabilities, ProposedAndRequired) {
    PeerCapability proposed;
    ASSERT_TRUE(LC::createProposedCapabilityPayload()->getCapabilities(proposed));
    for (unsigned bit : {0u, 5u, 6u, 8u, 11u}) EXPECT_TRUE(proposed.hasCapability(bit)) << bit;
    // Compares the whole list, so an additional encryption code would fail here too.
    EXPECT_EQ(std::vector<PeerCapability::code_t>{8970}, proposed.codes());
    EXPECT_TRUE(LC::verifyCapabilities(proposed));

    // Has bits 5, 6 and 8 but offers only code 4618 in place of 8970. Bits 0 and 11 are missing as
    // well, so this case alone does not tell which lack causes the refusal.
    PeerCapability old;
    for (unsigned bit : {5u, 6u, 8u}) old.setCapability(bit, true);
    old.addEncryptionCode(4618);
    EXPECT_FALSE(LC::verifyCapabilities(old));
    // A copy of the accepted set with a single bit cleared, which shows that bit 6 is required by
    // itself.
    PeerCapability noFramingControl = proposed;
    noFramingControl.setCapability(6, false);
    EXPECT_FALSE(LC::verifyCapabilities(noFramingControl));
}

}  // namespace
}  // namespace telvo
