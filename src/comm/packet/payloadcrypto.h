#pragma once

// The protected part of a packet: inner payloads or raw data under one crypto suite, followed by
// the room for the packet's integrity trailer.
//
// Receiving: decoding decrypts at once with the connection's context. Under a suite with an
// integrity trailer (CRYPT_W_NULL_DATA, CRYPT_W_AES_CBC_HMAC_SHA256) it decrypts only when the
// factory was told that the packet's trailer has been verified, which `Packet::readPayloads`
// does by itself before decoding. Such a payload decoded any other way stays DECODE_ERROR and
// `decrypt` refuses it.
//
// Sending: build with the suite and context, add inner payloads (or give raw data), encode the
// packet, then write the trailer with `Packet::insertSharedIntegrity`. It must be the last payload.

#include <memory>
#include <optional>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "comm/packet/payload.h"
#include "util/buffer.h"
#include "util/buffer_pool.h"

namespace telvo {


class PayloadCrypto : public Payload {
public:
    typedef uint32_t code_t;

    // Raw data, when given, is copied at once: the payload is often encoded long after the
    // caller's buffer is gone. An empty buffer is valid data (it still makes a whole block).
    PayloadCrypto(code_t code, const boost::shared_ptr<CryptoContext>& context,
                  const std::shared_ptr<Buffer>& data = std::shared_ptr<Buffer>());
    PayloadCrypto(const IBuffer& body, uint8_t flags, const boost::shared_ptr<CryptoContext>& context,
                  PayloadIntegrity integrity);
    ~PayloadCrypto() override;

    // Refuses an empty pointer, a VERIFY payload and a payload that would overflow the 16-bit
    // length field.
    bool insertPayload(const std::shared_ptr<Payload>& payload) override;
    unsigned lengthEncrypted(unsigned n) const;
    bool hasPayloads() const;
    bool isEncodable() const override;
    bool isValid() const override;
    bool encode(OBuffer& out) override;
    bool getCode(uint32_t& code) const override;
    std::shared_ptr<Payload> getPayload(type_t type, int n, int* count) const override;
    unsigned getNumPayloads() const override { return static_cast<unsigned>(inner_.size()); }
    bool decrypt(const boost::shared_ptr<CryptoContext>& context) override;
    void print(std::ostream& os) const override;
    // A copy of the opened data; empty when nothing was opened.
    virtual std::shared_ptr<std::vector<uint8_t>> getData() const;
    // The opened data itself, valid while the payload lives; false when nothing was opened.
    bool plain(const uint8_t*& data, unsigned& length) const;

    const Payloads& payloads() const { return inner_; }

private:
    bool encodeBlock(OBuffer& out, const uint8_t* plain, unsigned n, unsigned blockLength);
    void readDecryptedPayloads(PayloadIntegrity integrity);

    code_t code_ = 0;
    boost::shared_ptr<CryptoContext> context_;
    Payloads inner_;
    // Per packet, so from the thread's buffer pool.
    std::optional<IBufferOwner> kept_;
    std::optional<PooledBytes> rawOut_;
    std::optional<PooledBytes> decrypted_;
    bool integrityVerified_ = false;
};

}  // namespace telvo
