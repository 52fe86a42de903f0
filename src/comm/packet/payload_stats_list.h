#pragma once

// What the three statistics-item payloads (SYSTEM_INFO, STREAM_STATS, CONNECTION_INFO) share:
// the item list, its length, the encoding with the length patched afterwards, the decoding loop
// and the JSON rendering. Printing shows nothing of them.

#include <memory>
#include <vector>

#include "comm/packet/payload.h"

namespace Json {
class Value;
}

namespace telvo {

class StatsInfo;

class PayloadStatsList : public Payload {
public:
    typedef std::shared_ptr<StatsInfo> item_t;

    ~PayloadStatsList() override;

    // 4 + the items' lengths.
    unsigned length() const override;
    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

    // Null without items; otherwise one member per item, a later item replacing an earlier one
    // of the same name.
    Json::Value toJson() const;
    // Sets the item members on target (null or an object; anything else is left alone) and
    // returns a copy of it.
    Json::Value toJson(Json::Value& target) const;

    const std::vector<item_t>& items() const { return items_; }

protected:
    typedef item_t (*create_t)(const IBuffer& item, uint8_t id);

    // Empty and ready to send.
    explicit PayloadStatsList(type_t type);
    // Decodes the body item by item; ids create() does not know are skipped.
    PayloadStatsList(type_t type, const IBuffer& body, create_t create);

    // Refuses an empty item and one that would take the payload past its 16-bit length.
    bool addItem(const item_t& item);

private:
    std::vector<item_t> items_;
};

}  // namespace telvo
