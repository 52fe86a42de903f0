#pragma once

// STREAM_STATS: the figures of one stream as statistics items. Only decoded in this system.

#include "comm/packet/payload_stats_list.h"

namespace telvo {

class PayloadStreamStats : public PayloadStatsList {
public:
    PayloadStreamStats();
    explicit PayloadStreamStats(const IBuffer& body);

    bool addStreamStats(const item_t& item) { return addItem(item); }

    // Null for an unknown id (logged) or a value too short for its item.
    static item_t createStreamStat(const IBuffer& item, uint8_t id);
};

}  // namespace telvo
