/*
 * Supplies the item names and the item creator for the NAT analysis, and turns a StunResult into
 * items. On the receiving side the base class decodes the body through createSystemInfo(); on the
 * sending side addStunResult() fills the list that the base class encodes.
 */
#include "comm/packet/payload_system_info.h"

#include "base/log.h"
#include "comm/packet/stats_info.h"
#include "util/stun/stun_result.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// Indexed by item id, with nothing at 0 because ids start at 1: id 4 gives stunFiltering. The
// order of the entries is therefore bound to the id values.
std::string SIName<tp_payload_system_info_e>::name(uint8_t id) {
    static const char* const names[] = {nullptr,
                                        "stunDnsLatency",
                                        "stunUdpLatency",
                                        "stunMapping",
                                        "stunFiltering",
                                        "stunMissingFirewall",
                                        "stunPortPreserving",
                                        "stunHairPinning",
                                        "stunGenericNatAlg",
                                        "nat64",
                                        "globalIpChanges"};
    return siTableName(names, id);
}

PayloadSystemInfo::PayloadSystemInfo() : PayloadStatsList(SYSTEM_INFO) {}

PayloadSystemInfo::PayloadSystemInfo(const IBuffer& body) : PayloadStatsList(SYSTEM_INFO, body, &createSystemInfo) {}

PayloadStatsList::item_t PayloadSystemInfo::createSystemInfo(const IBuffer& item, uint8_t id) {
    // The id comes from the packet, so it is checked before the lookup below. The null returned
    // for an unknown id makes the decoding loop drop that item and carry on.
    if (id < 1 || id > TP_SYSTEM_INFO_LAST) {
        TLOG_ERROR << "Unknown system info type " << unsigned(id);
        return nullptr;
    }
    return decodeStatsItem<tp_payload_system_info_e, TP_SYSTEM_INFO_LAST>(item, id);
}

namespace {
template <uint8_t ID>
using Item = StatsItem<tp_payload_system_info_e, ID>;

// For a bool argument C++ prefers this function to the template below, which takes the enum
// values.
uint8_t byte(bool v) { return v ? 1 : 0; }
template <class E>
uint8_t byte(E v) {
    return static_cast<uint8_t>(v);
}
}  // namespace

// Results of addItem() are not looked at: an item that does not fit is logged and left out, and
// the following ones are still tried. The items need no particular order, as each carries its id.
// A second call appends a second set.
void PayloadSystemInfo::addStunResult(const stun::StunResult& r) {
    addItem(std::make_shared<Item<TP_SYSTEM_INFO_STUN_MAPPING>>(byte(r.mappingType)));
    addItem(std::make_shared<Item<TP_SYSTEM_INFO_STUN_FILTERING>>(byte(r.filteringType)));
    // An unanswered question yields no item, which keeps it apart from an answer of 0.
    if (r.missingRouterFirewall)
        addItem(std::make_shared<Item<TP_SYSTEM_INFO_STUN_MISSING_FIREWALL>>(byte(*r.missingRouterFirewall)));
    addItem(std::make_shared<Item<TP_SYSTEM_INFO_STUN_PORT_PRESERVING>>(byte(r.portPreserving)));
    addItem(std::make_shared<Item<TP_SYSTEM_INFO_STUN_HAIRPINNING>>(byte(r.hairpin)));
    addItem(std::make_shared<Item<TP_SYSTEM_INFO_STUN_GENERIC_NAT_ALG>>(byte(r.genericNatAlg)));
    addItem(std::make_shared<Item<TP_SYSTEM_INFO_GLOBAL_IP_CHANGES>>(byte(r.globalIpChanges)));
    addItem(std::make_shared<Item<TP_SYSTEM_INFO_NAT64>>(byte(r.nat64Type())));
    addItem(std::make_shared<Item<TP_SYSTEM_INFO_STUN_DNS_LATENCY>>(static_cast<uint32_t>(r.dnsLatency)));
    addItem(std::make_shared<Item<TP_SYSTEM_INFO_STUN_UDP_LATENCY>>(static_cast<uint32_t>(r.udpLatency)));
}

}  // namespace telvo
