// Arbitrary bytes as a received packet: header decoding, the payload factory with and without a
// crypto context, validity, printing, forwarding and re-encoding must never crash or read out of
// bounds.
//
// Random bytes never carry a valid AES/HMAC trailer, and nothing under that suite is decrypted
// before its trailer checks. So the harness also plays the peer of the keyed context: it writes
// the trailer over the fuzzer's bytes (AES decryption of whatever block they hold), and it seals
// the fuzzer's bytes as the encrypted payload list of a DATA packet (the payload factory behind a
// successful decryption).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "base/log.h"
#include "base/static_resources.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"

namespace {

struct Contexts {
    Contexts() {
        // Printing walks every payload only at the verbose levels.
        telvo::Log::enableEnum(telvo::Log::PROTOCOL, telvo::LogMask::verb2, __FILE__, __LINE__);
        const std::array<uint8_t, 16> psk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        aes->initUtelvoSharedKey(false, "fuzz", psk);
        if (!aesPeer->initUtelvoSharedKey(true, "fuzz", psk)) std::abort();
        forwarder->forwarder = true;
        // The RSA suites need no integrity trailer: received blocks go straight to the private
        // and the peer's public key. The built-in guest profile plays both ends.
        rsa->localCertificate = telvo::Certificate::createFromPemStringWithKey(telvo::guestcrt, telvo::guestkey, "");
        rsa->confirmRemoteCertificate(telvo::Certificate::createFromPemString(telvo::guestcrt));
        if (!rsa->localCertificate) std::abort();  // the RSA paths would go unfuzzed
    }
    telvo::CryptoContextPtr none;
    telvo::CryptoContextPtr nullData = telvo::CryptoContext::createNullCrypto();
    telvo::CryptoContextPtr aes = telvo::CryptoContext::create();
    // Same key, the other role: what it sends, `aes` can check and open.
    telvo::CryptoContextPtr aesPeer = telvo::CryptoContext::create();
    telvo::CryptoContextPtr forwarder = telvo::CryptoContext::create();
    telvo::CryptoContextPtr rsa = telvo::CryptoContext::create();
};

void exercise(const uint8_t* data, size_t size, const telvo::CryptoContextPtr& context) {
    auto packet = telvo::Packet::create(telvo::BufAccess(data, static_cast<unsigned>(size)));
    packet->readPayloads(context);
    packet->isValid();
    std::ostringstream os;
    packet->print(os);
    os << packet->getDesc();
    // Payload-level re-encoding of what was decoded, and forwarding of the received bytes.
    for (const auto& p : packet->payloads()) {
        std::vector<uint8_t> out(p->length() > 70000 ? 70000 : p->length() + 16);
        telvo::OBuffer w(out.data(), static_cast<unsigned>(out.size()));
        p->encode(w);
    }
    auto copy = telvo::Packet::createOutputPacketFromInputPacket(packet);
    copy->getEncodedBuffer();
    telvo::Packet::create(telvo::BufAccess(data, static_cast<unsigned>(size)))->readProtectedPayloads(context);
}

constexpr auto AES = telvo::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;

// The fuzzer's bytes with their last 16 replaced by the peer's trailer over the rest.
void exerciseWithTrailer(const uint8_t* data, size_t size, const Contexts& contexts) {
    if (size < telvo::Header::MIN_LENGTH + 16) return;
    std::vector<uint8_t> bytes(data, data + size);
    if (contexts.aesPeer->insertSharedIntegrity(AES, bytes.data(), static_cast<unsigned>(size)) < 0) std::abort();
    exercise(bytes.data(), size, contexts.aes);
}

// The fuzzer's bytes encrypted by the peer as the CRYPTO payload of a DATA packet, flagged as a
// payload list, with a valid trailer.
void exerciseSealedPayloads(const uint8_t* data, size_t size, const Contexts& contexts) {
    if (size > 60000) return;
    std::vector<uint8_t> plain(data, data + size);
    telvo::Packet packet(telvo::Header::DATA);
    auto crypto = std::make_shared<telvo::PayloadCrypto>(
        AES, contexts.aesPeer, std::make_shared<telvo::Buffer>(plain.data(), static_cast<unsigned>(size)));
    if (!packet.insertPayload(crypto)) std::abort();
    auto out = packet.getEncodedBuffer();
    if (!out) std::abort();
    // The CRYPTO payload's flags byte follows the 16-byte header and its type byte.
    out->start()[telvo::Header::MIN_LENGTH + 1] |= telvo::Payload::FLAG_PAYLOADS;
    if (contexts.aesPeer->insertSharedIntegrity(AES, out->start(), out->size()) < 0) std::abort();
    exercise(out->start(), out->size(), contexts.aes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Contexts contexts;
    if (size > 70000) return 0;
    exercise(data, size, contexts.none);
    exercise(data, size, contexts.nullData);
    exercise(data, size, contexts.aes);
    exercise(data, size, contexts.forwarder);
    exercise(data, size, contexts.rsa);
    exerciseWithTrailer(data, size, contexts);
    exerciseSealedPayloads(data, size, contexts);

    // The bytes as a bare payload list, without a packet header.
    telvo::IBuffer in(data, static_cast<unsigned>(size));
    while (in.free() > 0) telvo::Payload::create(in, contexts.nullData, telvo::PayloadIntegrity::verified);
    return 0;
}
