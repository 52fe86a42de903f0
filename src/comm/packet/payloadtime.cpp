/*
 * Carries the clock as one type byte and 32-bit seconds. The constructor takes a first stamp, and
 * encode replaces it with the time of sending.
 */
#include "comm/packet/payloadtime.h"

#include <ctime>
#include <ostream>

#include "util/buffer.h"

namespace telvo {

namespace {
uint32_t now() { return static_cast<uint32_t>(std::time(nullptr)); }
}  // namespace

PayloadTime::PayloadTime() : Payload(TIME, 0, HEADER_LENGTH + 5, ENCODABLE), time_(now()) {}

PayloadTime::PayloadTime(const IBuffer& body) : Payload(TIME, 0, HEADER_LENGTH + 5, DECODE_ERROR) {
    if (body.read(timeType_) && body.read(time_)) setState(DECODED);
}

bool PayloadTime::encode(OBuffer& out) {
    uint8_t* const begin = out.getPos();
    // The clock is read once, so the value written and the value kept are the same.
    const uint32_t t = now();
    if (encodeHeader(out) && out.write(timeType_) && out.write(t)) {
        // Stored only after a full write; a failed encode leaves the earlier stamp.
        time_ = t;
        return true;
    }
    out.goBack(begin);
    return false;
}

bool PayloadTime::getTime(long& time) const {
    // For any other type the caller's time stays untouched.
    if (timeType_ != 0) return false;
    time = static_cast<long>(time_);
    return true;
}

bool PayloadTime::getTimeType(int& type) const {
    type = timeType_;
    return true;
}

void PayloadTime::print(std::ostream& os) const {
    printHeader(os, "TIME");
    os << "Time         : (" << unsigned(timeType_) << ") " << time_ << "\n";
}

}  // namespace telvo
