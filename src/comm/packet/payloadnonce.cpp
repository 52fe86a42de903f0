/*
 * Implements the payloads that hold a run of bytes, some with a 32-bit value in front. The bytes
 * live in PayloadNonce; PayloadNonceId adds the value, and NOTIFY and PIGGY build on it with their
 * own type, accessor and printout. Sending constructors fix the length up front and start
 * ENCODABLE. Decoding ones start as DECODE_ERROR and reach DECODED through readData, which must
 * run after any value has been taken off the body. The getters with out-parameters all lead back
 * to getNonce, which refuses an incomplete payload.
 */
#include "comm/packet/payloadnonce.h"

#include <iomanip>
#include <ostream>

#include "base/log.h"
#include "comm/packet/payload_dump.h"
#include "comm/packet/payload_fields.h"
#include "util/buffer_printers.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {
// A null pointer counts as no bytes whatever n says. The length field and the copied range both
// use this result, so they cannot disagree, and no range is formed from null.
unsigned count(unsigned n, const uint8_t* bytes) { return bytes ? n : 0; }
}  // namespace

// ---- PayloadNonce

PayloadNonce::PayloadNonce(type_t type, unsigned valueLength, unsigned n, const uint8_t* bytes)
    : Payload(type, 0, HEADER_LENGTH + valueLength + count(n, bytes), ENCODABLE),
      data_(bytes, bytes + count(n, bytes)) {}

PayloadNonce::PayloadNonce(type_t type) : Payload(type, 0, HEADER_LENGTH, DECODE_ERROR) {}

PayloadNonce::PayloadNonce(unsigned n, const uint8_t* bytes) : PayloadNonce(NONCE, 0, n, bytes) {}

// If the other payload has no nonce to give, the result is an empty NONCE that can still be
// encoded. The delegated constructor sets the decoding defaults, so length and state are both
// replaced once the bytes are known.
PayloadNonce::PayloadNonce(const Payload& other) : PayloadNonce(NONCE) {
    unsigned n = 0;
    const uint8_t* bytes = nullptr;
    if (other.getNonce(n, bytes)) data_.assign(bytes, bytes + count(n, bytes));
    setLength(HEADER_LENGTH + static_cast<unsigned>(data_.size()));
    setState(ENCODABLE);
}

PayloadNonce::PayloadNonce(const IBuffer& body) : PayloadNonce(NONCE) { readData(body); }

// Takes all that is left in the body, so fields in front of the bytes must be read first. An empty
// body is valid and gives a DECODED payload without data; the read is then skipped.
void PayloadNonce::readData(const IBuffer& body) {
    if (body.free() > 0 && !body.read(data_, body.free())) {
        TLOG(LogMask::user1) << "Can't read Nonce";
        return;
    }
    setState(DECODED);
}

bool PayloadNonce::encode(OBuffer& out) {
    return encodePayloadFields(*this, out, data_);
}

bool PayloadNonce::getNonce(unsigned& length, const uint8_t*& data) const {
    // On false the out-parameters stay untouched. On success the pointer leads into data_ and is
    // good only while this payload lives, and it is null when the length is 0.
    if (!complete()) return false;
    length = static_cast<unsigned>(data_.size());
    data = data_.empty() ? nullptr : data_.data();
    return true;
}

// Unlike getNonce this does not look at the state: the optional always holds a vector, which is
// empty after a failed decode.
std::optional<std::vector<uint8_t>> PayloadNonce::toBytes() const { return data_; }

void PayloadNonce::print(std::ostream& os) const {
    // NONCE, RANDOM and KEY_ID carry key-exchange values: their bytes never reach a log.
    printHeader(os, "NONCE");
    if (data_.empty())
        os << "none\n";
    else
        printMasked(os, static_cast<unsigned>(data_.size()));
}

PayloadRandom::PayloadRandom(unsigned n, const uint8_t* bytes) : PayloadNonce(RANDOM, 0, n, bytes) {}
PayloadRandom::PayloadRandom(const IBuffer& body) : PayloadNonce(RANDOM) { readData(body); }

PayloadKeyId::PayloadKeyId(unsigned n, const uint8_t* bytes) : PayloadNonce(KEY_ID, 0, n, bytes) {}
PayloadKeyId::PayloadKeyId(const IBuffer& body) : PayloadNonce(KEY_ID) { readData(body); }

// ---- PayloadNonceId

PayloadNonceId::PayloadNonceId(type_t type, uint32_t value, unsigned n, const uint8_t* bytes)
    : PayloadNonce(type, 4, n, bytes), value_(value) {}

PayloadNonceId::PayloadNonceId(type_t type, const IBuffer& body) : PayloadNonce(type) {
    // If the value cannot be read, readData never runs and the payload stays DECODE_ERROR. A body
    // of exactly four bytes gives a value and no data.
    if (body.read(value_)) readData(body);
}

PayloadNonceId::PayloadNonceId(uint32_t id, unsigned n, const uint8_t* bytes)
    : PayloadNonceId(NONCE_ID, id, n, bytes) {}

PayloadNonceId::PayloadNonceId(const IBuffer& body) : PayloadNonceId(NONCE_ID, body) {}

bool PayloadNonceId::encode(OBuffer& out) {
    // The value goes out before the bytes, the order in which the decoding constructor takes them.
    return encodePayloadFields(*this, out, value_, data());
}

bool PayloadNonceId::getNonceId(uint32_t& id, unsigned& length, const uint8_t*& data) const {
    // Checked first, so that id is written only for a complete payload.
    if (!getNonce(length, data)) return false;
    id = value_;
    return true;
}

void PayloadNonceId::print(std::ostream& os) const {
    printHeader(os, "NONCE_ID");
    os << "Nonce Id     : " << value_ << "\n";
    os << "Nonce (len=" << std::setw(2) << data().size() << "):\n";
    if (data().empty())
        os << "none\n";
    else
        os << BufPH(data().data(), static_cast<unsigned>(data().size()), 0);
}

// ---- PayloadNotify

PayloadNotify::PayloadNotify(type_t type, uint32_t value, unsigned n, const uint8_t* bytes)
    : PayloadNonceId(type, value, n, bytes) {}
PayloadNotify::PayloadNotify(type_t type, const IBuffer& body) : PayloadNonceId(type, body) {}
// The type passed down ends up in the header; PIGGY goes through the same protected constructor
// with its own type.
PayloadNotify::PayloadNotify(uint32_t code, unsigned n, const uint8_t* bytes) : PayloadNotify(NOTIFY, code, n, bytes) {}
PayloadNotify::PayloadNotify(const IBuffer& body) : PayloadNotify(NOTIFY, body) {}

bool PayloadNotify::getNotification(uint32_t& code, unsigned& length, const uint8_t*& data) const {
    return getNonceId(code, length, data);
}

std::string PayloadNotify::codeName(uint32_t code) {
    static const char* const plain[] = {nullptr, "ATTACH_OK", "ATTACH_CLOSE", "MICRO_ACK", "MICRO_CLOSED",
                                        "MICRO_NO_ANSWER"};
    static const char* const errors[] = {"ERROR",
                                         "ERROR_UNKNOWN_SERVER",
                                         "ERROR_SP_CERTIFICATE",
                                         "ERROR_CP_CERTIFICATE",
                                         "ERROR_CP_ACCESS",
                                         "ERROR_PROTOCOL_VERSION",
                                         "ERROR_BAD_CERT_ID",
                                         "ERROR_UNKNOWN_MICRO",
                                         "ERROR_ENCR_MISMATCH",
                                         "ERROR_BUSY_MICRO",
                                         "ERROR_MICRO_REQ_ERR",
                                         "ERROR_MICRO_REATTACHING",
                                         "ERROR_MICRO_SELF_SIGNED",
                                         "ERROR_CP_ACCESS_BS"};
    // Plain codes are their own index, so 3 gives MICRO_ACK. Slot 0 only pads the table, and the
    // lower bound keeps its null pointer from being turned into a string.
    if (code >= 1 && code < sizeof plain / sizeof *plain) return plain[code];
    // Error names are indexed by distance from ERROR_BIT: 0x8004 gives entry 4, ERROR_CP_ACCESS.
    // The last entry is 13, so 0x800E falls through to "Unknown(32782)". Both tables must keep the
    // order of code_t, with no gaps.
    if (code >= ERROR_BIT && code - ERROR_BIT < sizeof errors / sizeof *errors) return errors[code - ERROR_BIT];
    return "Unknown(" + std::to_string(code) + ")";
}

void PayloadNotify::print(std::ostream& os) const {
    printHeader(os, "NOTIFY");
    os << "Notification : " << codeName(value());
    if (data().empty()) {
        os << " (no data)\n";
        return;
    }
    os << " data(" << data().size();
    printPayloadData(os, data().data(), static_cast<unsigned>(data().size()), TLOG_ENABLED(LogMask::verb1),
                     TLOG_ENABLED(LogMask::verb2));
}

// ---- PayloadPiggy

PayloadPiggy::PayloadPiggy(uint32_t id, unsigned n, const uint8_t* bytes) : PayloadNotify(PIGGY, id, n, bytes) {}
PayloadPiggy::PayloadPiggy(const IBuffer& body) : PayloadNotify(PIGGY, body) {}

bool PayloadPiggy::getPiggyback(uint32_t& id, unsigned& length, const uint8_t*& data) const {
    return getNonceId(id, length, data);
}

// The inherited print would run the id through codeName and show id 1 as ATTACH_OK, so the number
// is printed as it is.
void PayloadPiggy::print(std::ostream& os) const {
    printHeader(os, "PIGGY");
    os << "PiggyID      : " << value() << "\n";
    os << "Piggy. data  : ";
    if (data().empty())
        os << "none\n";
    else
        os << "length: " << std::setw(2) << data().size() << ":\n"
           << BufPH(data().data(), static_cast<unsigned>(data().size()), 0);
}

}  // namespace telvo
