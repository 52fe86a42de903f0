/*
 * Works out how long to wait before each resend and when to give up.
 */
#include "comm/handshake/retransmission.h"

#include "base/log.h"
#include "crypto/random.h"

TELVO_LOG_MODULE(FACADE);

namespace telvo {

uint32_t Retransmission::jitter(uint32_t value, uint8_t r) {
    // Keeps the product within 32 bits for large values.
    const uint32_t part = value <= 16777216u ? (value * r) >> 10 : r * (value >> 10);
    return value + part;
}

uint32_t Retransmission::jitter(uint32_t value) {
    Random random(false);
    return jitter(value, static_cast<uint8_t>(random() & 0xFF));
}

// With doubling limit 2, initial interval 500 and maximum 4, the waits after resetRetransmit() are
// 500, 1000, 2000, 2000, 2000, then false.
bool Retransmission::sendAfterTimeout() {
    if (count_ < max_) {
        if (count_ < doublingLimit_ && interval_ <= 0x33333333u) interval_ *= 2;
        ++count_;
        return true;
    }
    TLOG_DEBUG << "Giving up, before retransmission no " << count_;
    return false;
}

}  // namespace telvo
