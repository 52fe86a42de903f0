/*
 * Builds and reads ping requests and their responses. A request is stamped with the current time,
 * and its response repeats both numbers and that stamp under the RESPONSE flag. The payload may
 * end in data bytes, whose count follows from the payload length alone.
 */
#include "comm/packet/payloadping.h"

#include <chrono>

#include "base/log.h"
#include "comm/packet/payload_fields.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {
// The length of a ping without data bytes, and so the least a received one may have.
constexpr unsigned PING_LENGTH = 17;

// Microsecond resolution, expressed in nanoseconds.
uint64_t nowNanoseconds() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The last three decimal digits are therefore zero.
    return static_cast<uint64_t>(us.count()) * 1000u;
}
}  // namespace

PayloadPing::PayloadPing(uint16_t first, uint16_t second)
    : Payload(PING, 0, PING_LENGTH, ENCODABLE), first_(first), second_(second), timeStamp_(nowNanoseconds()) {}

PayloadPing::PayloadPing(uint16_t first, uint16_t second, uint64_t timeStamp)
    : Payload(PING, 0, PING_LENGTH, ENCODABLE),
      first_(first),
      second_(second),
      pingFlags_(RESPONSE),
      timeStamp_(timeStamp) {}

PayloadPing::PayloadPing(const IBuffer& body, unsigned length) : Payload(PING, 0, length, DECODE_ERROR) {
    // A length below the fixed part would ask for a negative number of data bytes.
    const long dataLength = static_cast<long>(length) - static_cast<long>(PING_LENGTH);
    // Length 20 leaves 3 data bytes and 17 leaves none; 16 gives -1 and is refused before anything
    // is read. On the wire second_ comes before first_, here and in encode.
    if (dataLength >= 0 && body.read(second_) && body.read(first_) && body.read(pingFlags_) &&
        body.read(timeStamp_) && body.read(data_, static_cast<unsigned>(dataLength))) {
        setState(DECODED);
        return;
    }
    TLOG(LogMask::user1) << "Can't read ping payload";
}

std::shared_ptr<PayloadPing> PayloadPing::createPingRequest(uint16_t first, uint16_t second) {
    return std::make_shared<PayloadPing>(first, second);
}

std::shared_ptr<PayloadPing> PayloadPing::createPingResponse(const std::shared_ptr<PayloadPing>& request) {
    // The request must not be null. Its data bytes are not carried over.
    return std::make_shared<PayloadPing>(request->first_, request->second_, request->timeStamp_);
}

bool PayloadPing::encode(OBuffer& out) {
    if (encodePayloadFields(*this, out, second_, first_, pingFlags_, timeStamp_, data_)) return true;
    TLOG(LogMask::user1) << "Could not encode payload";
    return false;
}

void PayloadPing::print(std::ostream&) const {}

}  // namespace telvo
