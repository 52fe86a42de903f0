/*
 * Supplies what is particular to stream statistics: the name of each item id and the function that
 * builds an item from its id and value. The list handling is left to the base class, whose
 * decoding loop calls createStreamStat() for each item in the body.
 */
#include "comm/packet/payload_stream_stats.h"

#include "base/log.h"
#include "comm/packet/stats_info.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// The id is the index into the table, and the null at index 0 stands there because ids start at 1;
// id 10, for example, gives rttMin. The order must follow the id values: an entry inserted in the
// middle would shift every name after it.
std::string SIName<tp_payload_stream_stats_e>::name(uint8_t id) {
    static const char* const names[] = {nullptr,
                                        "sentPackets",
                                        "sentBytes",
                                        "sentResentPackets",
                                        "receivedPackets",
                                        "receivedBytes",
                                        "receivedResentPackets",
                                        "reorderedOrLostPackets",
                                        "userWrite",
                                        "userRead",
                                        "rttMin",
                                        "rttMax",
                                        "rttAvg",
                                        "cwndMin",
                                        "cwndMax",
                                        "cwndAvg",
                                        "ssThresholdMin",
                                        "ssThresholdMax",
                                        "ssThresholdAvg",
                                        "flightSizeMin",
                                        "flightSizeMax",
                                        "flightSizeAvg",
                                        "duration",
                                        "status",
                                        "cpId",
                                        "spId",
                                        "tag",
                                        "timeFirstMbReceived",
                                        "timeFirstMbSent",
                                        "timeouts",
                                        "sendSegmentAllocFailures"};
    return siTableName(names, id);
}

PayloadStreamStats::PayloadStreamStats() : PayloadStatsList(STREAM_STATS) {}

// The creator is handed over as a plain function pointer because the base constructor decodes the
// body before this class is constructed, when a virtual call would not reach an override here.
PayloadStreamStats::PayloadStreamStats(const IBuffer& body)
    : PayloadStatsList(STREAM_STATS, body, &createStreamStat) {}

PayloadStatsList::item_t PayloadStreamStats::createStreamStat(const IBuffer& item, uint8_t id) {
    if (id < 1 || id > TP_STREAM_STATS_LAST) {
        // The cast makes the log show a number; a uint8_t would be printed as a character.
        TLOG_ERROR << "Unknown stream stats type " << unsigned(id);
        return nullptr;
    }
    return decodeStatsItem<tp_payload_stream_stats_e, TP_STREAM_STATS_LAST>(item, id);
}

}  // namespace telvo
