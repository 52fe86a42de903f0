/*
 * Holds a verification value whose size is settled before its content. The sending side encodes
 * only a header that already counts the value, and insertVerification later fills the object's own
 * copy without writing to any buffer.
 */
#include "comm/packet/payloadverify.h"

#include <algorithm>
#include <ostream>

#include "base/log.h"
#include "util/buffer_printers.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// A size of 0, or one that would pass MAX_LENGTH with the header, leaves the payload in CREATED.
// Otherwise value_ holds that many zeros until the real value is inserted.
PayloadVerify::PayloadVerify(unsigned size)
    : Payload(VERIFY, 0, HEADER_LENGTH + size, size > 0 && size <= MAX_LENGTH - HEADER_LENGTH ? ENCODABLE : CREATED),
      value_(size, 0) {}

PayloadVerify::PayloadVerify(const IBuffer& body) : Payload(VERIFY, 0, HEADER_LENGTH, DECODE_ERROR) {
    // An empty value is refused, so DECODED implies at least one byte.
    if (body.free() == 0 || !body.read(value_, body.free())) {
        TLOG(LogMask::user1) << "Can't verify";
        return;
    }
    setLength(HEADER_LENGTH + static_cast<unsigned>(value_.size()));
    setState(DECODED);
}

bool PayloadVerify::encode(OBuffer& out) { return encodeHeader(out); }

bool PayloadVerify::insertVerification(const uint8_t* data, unsigned length) {
    // The length must match exactly, since the header length was derived from it.
    if (data == nullptr || length == 0 || length != value_.size()) return false;
    std::copy(data, data + length, value_.begin());
    return true;
}

bool PayloadVerify::getVerification(const uint8_t*& data, unsigned& length) const {
    if (value_.empty()) return false;
    // Points into value_ without copying, so it must not be used after this payload is destroyed.
    data = value_.data();
    length = static_cast<unsigned>(value_.size());
    return true;
}

void PayloadVerify::print(std::ostream& os) const {
    printHeader(os, "VERIFY");
    os << "Size         : " << value_.size() << "\n" << BufPH(value_.data(), static_cast<unsigned>(value_.size()), 0);
}

}  // namespace telvo
