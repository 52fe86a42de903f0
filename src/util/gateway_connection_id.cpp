/*
 * Creates, transfers and prints a connection id. Generating and decoding both fill a fresh vector
 * and swap it in on success, so a failure keeps the old id. A default-constructed id is empty
 * until one of them succeeds.
 */
#include "util/gateway_connection_id.h"

#include <openssl/rand.h>

#include <ostream>

#include "base/log.h"
#include "util/buffer_printers.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

bool GatewayConnectionId::generateId() {
    std::vector<uint8_t> fresh(idSize);
    const int result = RAND_bytes(fresh.data(), static_cast<int>(fresh.size()));
    if (result != 1) {
        TLOG_WARN << "Rand bytes returned: " << result << ". status 1 was expected.";
        return false;
    }
    bytes_.swap(fresh);
    return true;
}

bool GatewayConnectionId::encode(OBuffer& out) const {
    // No length goes in front of the bytes; decode relies on the fixed idSize instead.
    return out.write(bytes_);
}

bool GatewayConnectionId::decode(const IBuffer& in) {
    // The reader appends, so read into a fresh vector: an id decoded twice still holds 20 bytes.
    std::vector<uint8_t> fresh;
    if (!in.read(fresh, idSize)) return false;
    bytes_.swap(fresh);
    return true;
}

std::string GatewayConnectionId::toString() const {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes_.size() * 2);
    for (const uint8_t b : bytes_) {
        // High half first, so the byte 0x0a becomes "0A" and 20 bytes give 40 characters.
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

std::ostream& operator<<(std::ostream& os, const GatewayConnectionId& id) {
    // A 20-byte id spans two dump lines, led by 0000 and 0010, and the output ends with a line
    // feed.
    return os << "GatewayConnectionId " << BufPH(id.bytes());
}

}  // namespace telvo
