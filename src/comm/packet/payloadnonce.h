#pragma once

// Payloads shaped as a run of bytes, optionally led by a 32-bit value: NONCE, RANDOM and KEY_ID
// carry bytes only; NONCE_ID, NOTIFY and PIGGY an id, a notification code or a piggyback id first.

#include <optional>
#include <vector>

#include "comm/packet/payload.h"

namespace telvo {

class PayloadNonce : public Payload {
public:
    PayloadNonce(unsigned n, const uint8_t* bytes);
    // A NONCE with the bytes other's getNonce gives.
    explicit PayloadNonce(const Payload& other);
    explicit PayloadNonce(const IBuffer& body);

    bool encode(OBuffer& out) override;
    // The bytes (after the value for the kinds with one); false unless the payload is complete.
    bool getNonce(unsigned& length, const uint8_t*& data) const override;
    void print(std::ostream& os) const override;
    // A copy of the bytes (empty when there are none).
    virtual std::optional<std::vector<uint8_t>> toBytes() const;

protected:
    PayloadNonce(type_t type, unsigned valueLength, unsigned n, const uint8_t* bytes);
    // For decoding: no data yet, DECODE_ERROR until readData succeeds.
    explicit PayloadNonce(type_t type);
    void readData(const IBuffer& body);
    // Built for sending, or received intact.
    bool complete() const { return state() == ENCODABLE || state() == DECODED; }
    const std::vector<uint8_t>& data() const { return data_; }

private:
    std::vector<uint8_t> data_;
};

class PayloadRandom : public PayloadNonce {
public:
    PayloadRandom(unsigned n, const uint8_t* bytes);
    explicit PayloadRandom(const IBuffer& body);
};

class PayloadKeyId : public PayloadNonce {
public:
    PayloadKeyId(unsigned n, const uint8_t* bytes);
    explicit PayloadKeyId(const IBuffer& body);
};

class PayloadNonceId : public PayloadNonce {
public:
    PayloadNonceId(uint32_t id, unsigned n, const uint8_t* bytes);
    explicit PayloadNonceId(const IBuffer& body);

    bool encode(OBuffer& out) override;
    bool getNonceId(uint32_t& id, unsigned& length, const uint8_t*& data) const override;
    void print(std::ostream& os) const override;

protected:
    PayloadNonceId(type_t type, uint32_t value, unsigned n, const uint8_t* bytes);
    PayloadNonceId(type_t type, const IBuffer& body);
    uint32_t value() const { return value_; }

private:
    uint32_t value_ = 0;
};

class PayloadNotify : public PayloadNonceId {
public:
    enum code_t : uint32_t {
        ATTACH_OK = 1,
        ATTACH_CLOSE = 2,
        MICRO_ACK = 3,
        MICRO_CLOSED = 4,
        MICRO_NO_ANSWER = 5,
        ERROR = 0x8000,
        ERROR_UNKNOWN_SERVER = 0x8001,
        ERROR_SP_CERTIFICATE = 0x8002,
        ERROR_CP_CERTIFICATE = 0x8003,
        ERROR_CP_ACCESS = 0x8004,
        ERROR_PROTOCOL_VERSION = 0x8005,
        ERROR_BAD_CERT_ID = 0x8006,
        ERROR_UNKNOWN_MICRO = 0x8007,
        ERROR_ENCR_MISMATCH = 0x8008,
        ERROR_BUSY_MICRO = 0x8009,
        ERROR_MICRO_REQ_ERR = 0x800A,
        ERROR_MICRO_REATTACHING = 0x800B,
        ERROR_MICRO_SELF_SIGNED = 0x800C,
        ERROR_CP_ACCESS_BS = 0x800D,
    };
    static constexpr uint32_t ERROR_BIT = 0x8000;

    PayloadNotify(uint32_t code, unsigned n, const uint8_t* bytes);
    explicit PayloadNotify(const IBuffer& body);

    bool getNotification(uint32_t& code, unsigned& length, const uint8_t*& data) const override;
    void print(std::ostream& os) const override;

    // "Unknown(<code>)" for codes without a name.
    static std::string codeName(uint32_t code);

protected:
    PayloadNotify(type_t type, uint32_t value, unsigned n, const uint8_t* bytes);
    PayloadNotify(type_t type, const IBuffer& body);
};

class PayloadPiggy : public PayloadNotify {
public:
    PayloadPiggy(uint32_t id, unsigned n, const uint8_t* bytes);
    explicit PayloadPiggy(const IBuffer& body);

    bool getPiggyback(uint32_t& id, unsigned& length, const uint8_t*& data) const override;
    void print(std::ostream& os) const override;
};

}  // namespace telvo
