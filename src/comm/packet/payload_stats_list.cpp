/*
 * Holds a list of statistics items and turns it into packet bytes or JSON. Decoding cuts the body
 * into items and lets the create function passed in by the derived class build each one. The
 * length is not stored but summed from the items on demand, and encode() corrects the length field
 * once the items are written.
 */
#include "comm/packet/payload_stats_list.h"

#include <json/value.h>

#include "base/log.h"
#include "comm/packet/stats_info.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

PayloadStatsList::PayloadStatsList(type_t type) : Payload(type, 0, HEADER_LENGTH, ENCODABLE) {}

PayloadStatsList::PayloadStatsList(type_t type, const IBuffer& body, create_t create)
    : Payload(type, 0, HEADER_LENGTH, DECODE_ERROR) {
    while (body.free() > 0) {
        uint8_t id = 0;
        uint8_t itemLength = 0;
        // An item is an id byte, a length byte that counts both of them, and the value: a length
        // byte of 6 means a value of 4 bytes.
        if (!body.read(id) || !body.read(itemLength)) break;
        // A length byte of 0 or 1 cannot even cover the item's own header: no value.
        const unsigned valueLength = itemLength >= 2 ? itemLength - 2u : 0u;
        IBuffer value(body, valueLength);
        // An item that create() turns down is dropped, and decoding goes on with the next one.
        if (item_t item = create(value, id)) items_.push_back(item);
        // Past the value, or, when it runs past the body, just after the length byte.
        body.skip(valueLength);
    }
    setState(DECODED);
}

PayloadStatsList::~PayloadStatsList() = default;

bool PayloadStatsList::addItem(const item_t& item) {
    if (!item) return false;
    // The sum is taken before the item is stored, so a refusal leaves the list as it was; landing
    // exactly on MAX_LENGTH is accepted.
    if (length() + static_cast<unsigned>(item->length()) > MAX_LENGTH) {
        TLOG_ERROR << "Statistics item '" << item->name() << "' does not fit payload " << typeName(type());
        return false;
    }
    items_.push_back(item);
    return true;
}

unsigned PayloadStatsList::length() const {
    unsigned sum = HEADER_LENGTH;
    for (const auto& item : items_) sum += static_cast<unsigned>(item->length());
    return sum;
}

bool PayloadStatsList::encode(OBuffer& out) {
    uint8_t* const begin = out.getPos();
    bool ok = encodeHeader(out);
    for (auto it = items_.begin(); ok && it != items_.end(); ++it) ok = (*it)->encode(out);
    if (ok) {
        // The length field tells what was written, whatever the items announced.
        const unsigned written = static_cast<unsigned>(out.getPos() - begin);
        // The 16-bit length sits at offset 2 of the payload header. It is rewritten in place
        // through a second buffer, so the position of out stays behind the last item.
        OBuffer lengthField(begin + 2, 2);
        ok = written <= MAX_LENGTH && lengthField.write(static_cast<uint16_t>(written));
    }
    if (!ok) {
        TLOG(LogMask::user1) << "Could not encode payload";
        out.goBack(begin);
    }
    return ok;
}

void PayloadStatsList::print(std::ostream&) const {}

Json::Value PayloadStatsList::toJson() const {
    Json::Value target;
    return toJson(target);
}

Json::Value PayloadStatsList::toJson(Json::Value& target) const {
    // Indexing any other JSON type by name is an error in jsoncpp, so such a target is turned away
    // first.
    if (!target.isNull() && !target.isObject()) {
        TLOG_ERROR << "Statistics of payload " << typeName(type()) << " need a JSON object";
        return target;
    }
    for (const auto& item : items_) target[item->name()] = item->toJson();
    return target;
}

}  // namespace telvo
