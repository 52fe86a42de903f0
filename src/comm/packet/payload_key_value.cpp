/*
 * Carries key/value byte strings, each behind its own length. The sending constructor works out
 * the encoded size and leaves the payload CREATED when it is too large, which encode() then
 * refuses. The receiving constructor collects pairs until the body ends.
 */
#include "comm/packet/payload_key_value.h"

#include <ostream>

#include "base/log.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

PayloadKeyValue::PayloadKeyValue(type_t type, const map_t& pairs)
    : Payload(type, 0, HEADER_LENGTH, ENCODABLE), pairs_(pairs) {
    // Every key and value fits its 16-bit length field when the whole payload fits its own.
    std::size_t length = HEADER_LENGTH;
    // The 4 is two 16-bit lengths: the pair user and bob takes 4 + 4 + 3 = 11 bytes.
    for (const auto& kv : pairs_) length += 4 + kv.first.size() + kv.second.size();
    if (length > MAX_LENGTH) {
        // Only the size is logged: the contents are credentials.
        TLOG_ERROR << "Key/value payload " << typeName(type) << " too large: " << length << " bytes";
        setState(CREATED);
        // Capped before the narrowing below, so that a huge size cannot wrap to a small one.
        length = MAX_LENGTH + 1;
    }
    setLength(static_cast<unsigned>(length));
}

PayloadKeyValue::PayloadKeyValue(type_t type, const IBuffer& body) : Payload(type, 0, HEADER_LENGTH, DECODE_ERROR) {
    while (body.free() > 0) {
        std::string key;
        std::string value;
        // A field that runs past the body ends the loop; the pairs before it are kept.
        if (!body.readStringWithLength(key) || !body.readStringWithLength(value)) break;
        pairs_.emplace(std::move(key), std::move(value));
    }
    setState(DECODED);
}

bool PayloadKeyValue::encode(OBuffer& out) {
    if (state() == CREATED) return false;
    uint8_t* const begin = out.getPos();
    bool ok = encodeHeader(out);
    for (auto it = pairs_.begin(); ok && it != pairs_.end(); ++it)
        ok = out.writeStringWithLength(it->first) && out.writeStringWithLength(it->second);
    if (!ok) out.goBack(begin);
    return ok;
}

void PayloadKeyValue::print(std::ostream&) const {}

}  // namespace telvo
