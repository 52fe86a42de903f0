#pragma once

// CONNECTION_INFO: one connection's type, duration, traffic and end addresses as statistics items.

#include "comm/packet/payload_stats_list.h"

namespace telvo {

class PayloadConnectionInfo : public PayloadStatsList {
public:
    PayloadConnectionInfo();
    explicit PayloadConnectionInfo(const IBuffer& body);

    bool addConnectionInfo(const item_t& item) { return addItem(item); }

    // Null for an unknown id (logged) or a value too short for its item.
    static item_t createConnectionInfo(const IBuffer& item, uint8_t id);
};

}  // namespace telvo
