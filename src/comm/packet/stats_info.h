#pragma once

// Statistics items: self-describing records (id, length byte, big-endian value) carried by the
// SYSTEM_INFO, STREAM_STATS and CONNECTION_INFO payloads. Each item kind is an instance of
// StatsInfoTemplate; the SI* traits give a value type its wire width, codec, name and JSON form.
//
//   auto item = std::make_shared<StatsItem<tp_payload_connection_info_e, TP_CONNECTION_INFO_DURATION>>(1500);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <json/value.h>

#include "comm/packet/system_info.h"
#include "util/buffer.h"
#include "util/stun/stun_types.h"

namespace telvo {

class StatsInfo {
public:
    virtual ~StatsInfo() = default;
    // Bytes on the wire, the two header bytes included.
    virtual int length() const = 0;
    virtual bool encode(OBuffer& out) const = 0;
    // The JSON member name.
    virtual std::string name() const = 0;
    virtual Json::Value toJson() const = 0;
};

typedef std::shared_ptr<StatsInfo> StatsInfoPtr;

// An IPv4 address as a host-order number, first octet most significant.
struct SIIpV4 {
    uint32_t value;
};

// ---- wire width

template <class T>
struct SILength;
template <>
struct SILength<uint8_t> {
    static int length(uint8_t) { return 1; }
};
template <>
struct SILength<uint16_t> {
    static int length(uint16_t) { return 2; }
};
template <>
struct SILength<uint32_t> {
    static int length(uint32_t) { return 4; }
};
template <>
struct SILength<std::string> {
    static int length(const std::string& s) { return static_cast<int>(s.size()); }
};

// ---- encoding: the value bytes, big-endian; empty when the value cannot be encoded

template <class T>
struct SIEncode {
    static_assert(std::is_unsigned<T>::value, "fixed-width values only");
    static std::optional<std::vector<uint8_t>> encode(T v) {
        std::vector<uint8_t> bytes(sizeof(T));
        for (std::size_t i = sizeof(T); i-- > 0; v = static_cast<T>(v >> 8)) bytes[i] = static_cast<uint8_t>(v);
        return bytes;
    }
};
template <>
struct SIEncode<std::string> {
    static std::optional<std::vector<uint8_t>> encode(const std::string& s) {
        return std::vector<uint8_t>(s.begin(), s.end());
    }
};

// ---- decoding from an item reader; empty when it holds too few bytes

template <class T>
struct SIDecode {
    static std::optional<T> decode(const IBuffer& in) {
        T v = 0;
        if (!in.read(v)) return std::nullopt;
        return v;
    }
};
template <>
struct SIDecode<std::string> {
    // The whole item from its start; the reader does not move.
    static std::optional<std::string> decode(const IBuffer& in) {
        return std::string(reinterpret_cast<const char*>(in.start()), in.size());
    }
};

// ---- JSON rendering of a value type

template <class T>
struct SIJson;
template <>
struct SIJson<uint8_t> {
    static Json::Value toJson(uint8_t v) { return Json::Value(Json::Int(v)); }
};
template <>
struct SIJson<uint16_t> {
    static Json::Value toJson(uint16_t v) { return Json::Value(Json::Int(v)); }
};
template <>
struct SIJson<uint32_t> {
    static Json::Value toJson(uint32_t v) { return Json::Value(Json::UInt(v)); }
};
template <>
struct SIJson<std::string> {
    static Json::Value toJson(const std::string& v) { return Json::Value(v); }
};
template <>
struct SIJson<bool> {
    static Json::Value toJson(bool v) { return Json::Value(v); }
};
template <>
struct SIJson<SIIpV4> {
    static Json::Value toJson(SIIpV4 v);  // dotted quad
};
template <>
struct SIJson<tp_payload_connect_stats_connection_type_e> {
    static Json::Value toJson(tp_payload_connect_stats_connection_type_e v);
};
template <>
struct SIJson<tp_payload_stream_stats_status_e> {
    static Json::Value toJson(tp_payload_stream_stats_status_e v);
};
template <>
struct SIJson<stun::StunMappingType> {
    static Json::Value toJson(stun::StunMappingType v);
};
template <>
struct SIJson<stun::StunFilteringType> {
    static Json::Value toJson(stun::StunFilteringType v);
};
template <>
struct SIJson<stun::Nat64Type> {
    static Json::Value toJson(stun::Nat64Type v);
};

// ---- item names per item enumeration ("unknown(<id>)" outside the table)

template <class E>
struct SIName;
template <>
struct SIName<tp_payload_system_info_e> {
    static std::string name(uint8_t id);
};
template <>
struct SIName<tp_payload_stream_stats_e> {
    static std::string name(uint8_t id);
};
template <>
struct SIName<tp_payload_connection_info_e> {
    static std::string name(uint8_t id);
};

// The name of id in a table indexed by id (null entries have no name).
template <std::size_t N>
std::string siTableName(const char* const (&names)[N], uint8_t id) {
    if (id < N && names[id]) return names[id];
    return "unknown(" + std::to_string(id) + ")";
}

struct StatsInfoHelper {
    // The whole item: id, length byte, value. Empty when the value is too long for the length byte.
    static std::vector<uint8_t> encodeHeader(uint8_t id, const std::vector<uint8_t>& value);
};

// The most value bytes an item can carry: its length byte counts the two header bytes.
constexpr std::size_t SI_MAX_VALUE = 0xFF - 2;

// ---- the item kinds

template <class W, class V, uint8_t ID, class E>
class StatsInfoTemplate : public StatsInfo {
public:
    typedef W wire_type;
    typedef V value_type;
    static constexpr uint8_t id = ID;

    explicit StatsInfoTemplate(W value) : value_(std::move(value)) {}

    int length() const override { return SILength<W>::length(value_) + 2; }

    bool encode(OBuffer& out) const override {
        const std::optional<std::vector<uint8_t>> bytes = SIEncode<W>::encode(value_);
        if (!bytes || bytes->size() > SI_MAX_VALUE) return false;
        return out.write(ID) && out.write(static_cast<uint8_t>(bytes->size() + 2)) && out.write(*bytes);
    }

    std::string name() const override { return SIName<E>::name(ID); }
    Json::Value toJson() const override { return SIJson<V>::toJson(asValue(value_)); }

    const W& value() const { return value_; }

private:
    template <class T = V>
    static T asValue(const W& w) {
        if constexpr (std::is_same<T, SIIpV4>::value)
            return SIIpV4{w};
        else
            return static_cast<T>(w);
    }

    W value_;
};

// Wire and value type of each item id, per item enumeration.
template <class E, uint8_t ID>
struct SIKind;

template <uint8_t ID>
struct SIKind<tp_payload_system_info_e, ID> {
    static_assert(ID >= 1 && ID <= TP_SYSTEM_INFO_LAST, "no such system info item");
    typedef std::conditional_t<(ID <= TP_SYSTEM_INFO_STUN_UDP_LATENCY), uint32_t, uint8_t> wire;
    typedef std::conditional_t<
        (ID <= TP_SYSTEM_INFO_STUN_UDP_LATENCY), uint32_t,
        std::conditional_t<
            ID == TP_SYSTEM_INFO_STUN_MAPPING, stun::StunMappingType,
            std::conditional_t<ID == TP_SYSTEM_INFO_STUN_FILTERING, stun::StunFilteringType,
                               std::conditional_t<ID == TP_SYSTEM_INFO_NAT64, stun::Nat64Type, bool>>>>
        value;
};

template <uint8_t ID>
struct SIKind<tp_payload_stream_stats_e, ID> {
    static_assert(ID >= 1 && ID <= TP_STREAM_STATS_LAST, "no such stream stats item");
    static constexpr bool wide = ID <= TP_STREAM_STATS_USER_READ || ID == TP_STREAM_STATS_DURATION ||
                                 ID >= TP_STREAM_STATS_TIME_FIRST_MB_RECEIVED;
    typedef std::conditional_t<wide, uint32_t,
                               std::conditional_t<ID == TP_STREAM_STATS_STATUS, uint8_t, uint16_t>>
        wire;
    typedef std::conditional_t<ID == TP_STREAM_STATS_STATUS, tp_payload_stream_stats_status_e, wire> value;
};

template <uint8_t ID>
struct SIKind<tp_payload_connection_info_e, ID> {
    static_assert(ID >= 1 && ID <= TP_CONNECTION_INFO_LAST, "no such connection info item");
    typedef std::conditional_t<ID == TP_CONNECTION_INFO_TYPE, uint8_t, uint32_t> wire;
    typedef std::conditional_t<ID == TP_CONNECTION_INFO_TYPE, tp_payload_connect_stats_connection_type_e,
                               std::conditional_t<(ID >= TP_CONNECTION_INFO_CLIENT_IP), SIIpV4, uint32_t>>
        value;
};

// The item kind of an id: StatsItem<tp_payload_stream_stats_e, TP_STREAM_STATS_RTT_MIN> holds a uint16_t.
template <class E, uint8_t ID>
using StatsItem = StatsInfoTemplate<typename SIKind<E, ID>::wire, typename SIKind<E, ID>::value, ID, E>;

// ---- decoding an item of a known id

template <class E, uint8_t ID>
StatsInfoPtr decodeStatsItem(const IBuffer& in) {
    typedef StatsItem<E, ID> Item;
    const std::optional<typename Item::wire_type> v = SIDecode<typename Item::wire_type>::decode(in);
    if (!v) return nullptr;
    return std::make_shared<Item>(*v);
}

template <class E, std::size_t... I>
StatsInfoPtr decodeStatsItem(const IBuffer& in, uint8_t id, std::index_sequence<I...>) {
    typedef StatsInfoPtr (*decoder_t)(const IBuffer&);
    static const decoder_t decoders[] = {&decodeStatsItem<E, static_cast<uint8_t>(I + 1)>...};
    if (id < 1 || id > sizeof...(I)) return nullptr;
    return decoders[id - 1](in);
}

// The item of ids 1..LAST of enumeration E; null for other ids and for a value too short.
template <class E, uint8_t LAST>
StatsInfoPtr decodeStatsItem(const IBuffer& in, uint8_t id) {
    return decodeStatsItem<E>(in, id, std::make_index_sequence<LAST>());
}

}  // namespace telvo
