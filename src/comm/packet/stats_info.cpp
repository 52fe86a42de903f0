/*
 * Holds the non-template part of the statistics items: the JSON text of addresses, enumerations
 * and STUN types, and the framing of a value as a byte record. Values without a name still give a
 * text, so rendering does not fail on them.
 */
#include "comm/packet/stats_info.h"

#include <sstream>

#include <boost/asio/ip/address_v4.hpp>

namespace telvo {

namespace {

template <class T>
Json::Value printed(T v) {
    std::ostringstream os;
    os << v;
    return Json::Value(os.str());
}

Json::Value named(const char* const* names, std::size_t count, unsigned v) {
    // Covers both a number past the table and a null gap in it: stream status 2 gives "CLOSED", 0
    // and 4 give "unknown(0)" and "unknown(4)".
    if (v < count && names[v]) return Json::Value(names[v]);
    return Json::Value("unknown(" + std::to_string(v) + ")");
}

}  // namespace

Json::Value SIJson<SIIpV4>::toJson(SIIpV4 v) {
    return Json::Value(boost::asio::ip::address_v4(v.value).to_string());
}

Json::Value SIJson<tp_payload_connect_stats_connection_type_e>::toJson(tp_payload_connect_stats_connection_type_e v) {
    static const char* const names[] = {"CONNECTING", "LOCAL",      "P2P",         "UDP_RELAY",
                                        "TCP_RELAY",  "HTTP_RELAY", "LOCAL_LEGACY"};
    return named(names, sizeof names / sizeof *names, v);
}

Json::Value SIJson<tp_payload_stream_stats_status_e>::toJson(tp_payload_stream_stats_status_e v) {
    static const char* const names[] = {nullptr, "OPEN", "CLOSED", "CLOSED_ABORTED"};
    return named(names, sizeof names / sizeof *names, v);
}

Json::Value SIJson<stun::StunMappingType>::toJson(stun::StunMappingType v) { return printed(v); }
Json::Value SIJson<stun::StunFilteringType>::toJson(stun::StunFilteringType v) { return printed(v); }
Json::Value SIJson<stun::Nat64Type>::toJson(stun::Nat64Type v) { return printed(v); }

std::vector<uint8_t> StatsInfoHelper::encodeHeader(uint8_t id, const std::vector<uint8_t>& value) {
    // 253 value bytes give a length byte of 255; one more would wrap it to 0. An empty value still
    // yields two bytes, so an empty result means only failure.
    if (value.size() > SI_MAX_VALUE) return {};
    std::vector<uint8_t> item;
    item.reserve(value.size() + 2);
    item.push_back(id);
    item.push_back(static_cast<uint8_t>(value.size() + 2));
    item.insert(item.end(), value.begin(), value.end());
    return item;
}

}  // namespace telvo
