/*
 * Decodes and names the items of a CONNECTION_INFO payload: the base list receives
 * createConnectionInfo as its item decoder, which checks the id and then leaves the value to
 * decodeStatsItem.
 */
#include "comm/packet/payload_connection_info.h"

#include "base/log.h"
#include "comm/packet/stats_info.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

std::string SIName<tp_payload_connection_info_e>::name(uint8_t id) {
    // Indexed by id, with a null at 0 because ids start at 1: id 3 gives "sentBytes". New names
    // must keep this order.
    static const char* const names[] = {nullptr,         "type",          "duration",        "sentBytes",
                                        "sentPackets",   "receivedBytes", "receivedPackets", "clientIp",
                                        "deviceIp"};
    return siTableName(names, id);
}

PayloadConnectionInfo::PayloadConnectionInfo() : PayloadStatsList(CONNECTION_INFO) {}

PayloadConnectionInfo::PayloadConnectionInfo(const IBuffer& body)
    : PayloadStatsList(CONNECTION_INFO, body, &createConnectionInfo) {}

PayloadStatsList::item_t PayloadConnectionInfo::createConnectionInfo(const IBuffer& item, uint8_t id) {
    // Checked first so that decodeStatsItem is called just for ids from 1 to the last known one.
    if (id < 1 || id > TP_CONNECTION_INFO_LAST) {
        TLOG_ERROR << "Unknown connection info type " << unsigned(id);
        return nullptr;
    }
    return decodeStatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_LAST>(item, id);
}

}  // namespace telvo
