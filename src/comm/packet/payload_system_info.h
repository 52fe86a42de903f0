#pragma once

// SYSTEM_INFO: the client's NAT analysis as statistics items.

#include "comm/packet/payload_stats_list.h"

namespace telvo {

namespace stun {
struct StunResult;
}

class PayloadSystemInfo : public PayloadStatsList {
public:
    PayloadSystemInfo();
    explicit PayloadSystemInfo(const IBuffer& body);

    bool addSystemInfo(const item_t& item) { return addItem(item); }
    // Appends the items of one analysis: 9 of them, 10 when the firewall question was answered.
    void addStunResult(const stun::StunResult& result);

    // Null for an unknown id (logged) or a value too short for its item.
    static item_t createSystemInfo(const IBuffer& item, uint8_t id);
};

}  // namespace telvo
