/*
 * Turns five small statistics records into payload bytes and back, and gives names or JSON for
 * some of them. A decoding constructor begins in DECODE_ERROR and reaches DECODED only when each
 * of its reads has succeeded; encode then passes the fields in that same order to encodeFields.
 * The lengths given to the base are plain numbers, so a new field means changing the length, the
 * read list and the write list together. Codes are stored without a range check, and tableName
 * supplies a fallback text when one has no name.
 */
#include "comm/packet/payloadstats.h"

#include <ostream>

#include <json/value.h>

#include "base/log.h"
#include "comm/framing/rendezvous_stats.h"
#include "comm/packet/payload_fields.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

constexpr uint8_t STATS_VERSION = 1;

// N comes from the array itself, so the bound follows the table when names are added. A null entry
// marks a value without a name and gives the same fallback as a value past the end.
template <std::size_t N>
const char* tableName(const char* const (&names)[N], unsigned v, const char* other) {
    return v < N && names[v] ? names[v] : other;
}

const char* convertNatTypeToName(uint8_t nat) {
    // The position is the wire value, so 4 gives "CONE", while 0 and 9 both give "UNKNOWN". A name
    // inserted in the middle would shift the meaning of the later ones.
    static const char* const names[] = {nullptr, "FAILURE",         "OPEN",      "BLOCKED", "CONE",
                                        "RESTRICTED", "PORT_RESTRICTED", "SYMMETRIC", "FIREWALL"};
    return tableName(names, nat, "UNKNOWN");
}

// Writes the header and then the fields; on failure logs and leaves the writer where it was.
template <class... F>
bool encodeFields(const Payload& p, OBuffer& out, const F&... fields) {
    if (encodePayloadFields(p, out, fields...)) return true;
    TLOG(LogMask::user1) << "Could not encode payload";
    return false;
}

// Reads the version byte; only version 1 has a known layout.
bool readVersion(const IBuffer& body, uint8_t& version) {
    if (!body.read(version)) {
        TLOG(LogMask::user1) << "Can't read version";
        return false;
    }
    // Unlike a failed read, another version is refused without a log line.
    return version == STATS_VERSION;
}

// Reads the fields from left to right, so the argument order is the wire order and the argument
// types set the widths. The fold stops at the first failure; fields before it keep what was read,
// and the caller must leave the state at DECODE_ERROR.
template <class... F>
bool readFields(const IBuffer& body, const char* failure, F&... fields) {
    if ((body.read(fields) && ...)) return true;
    TLOG(LogMask::user1) << failure;
    return false;
}

}  // namespace

// ---- STATS

PayloadStats::PayloadStats(uint8_t event) : Payload(STATS, 0, 5, ENCODABLE), event_(event) {}

PayloadStats::PayloadStats(const IBuffer& body) : Payload(STATS, 0, 5, DECODE_ERROR) {
    // A code without a name still decodes, because only the presence of the byte is checked here.
    if (readFields(body, "Can't read stats type", event_)) setState(DECODED);
}

bool PayloadStats::encode(OBuffer& out) { return encodeFields(*this, out, event_); }

void PayloadStats::print(std::ostream& os) const { printHeader(os, "STATS"); }

const char* PayloadStats::statsType() const {
    // Named codes run from 1 to 8; 0 and anything from 9 up give "UNKNOWN_EVENT".
    static const char* const names[] = {nullptr,
                                        "DEVICE_CONNECTION_OPEN",
                                        "DEVICE_CONNECTION_FAIL",
                                        "DEVICE_CONNECTION_CLOSE",
                                        "CLIENT_CONNECTION_OPEN",
                                        "CLIENT_CONNECTION_FAIL",
                                        "CLIENT_CONNECTION_CLOSE",
                                        "DEVICE_ATTACH_FAIL",
                                        "DEVICE_STREAM_CLOSE"};
    return tableName(names, event_, "UNKNOWN_EVENT");
}

// ---- CONNECT_STATS

PayloadConnectStats::PayloadConnectStats(uint8_t connectionType)
    : Payload(CONNECT_STATS, 0, 6, ENCODABLE), connectionType_(connectionType) {}

PayloadConnectStats::PayloadConnectStats(const IBuffer& body) : Payload(CONNECT_STATS, 0, 6, DECODE_ERROR) {
    // Any version is accepted here and written back as it came.
    if (readFields(body, "Can't read version", version_) &&
        readFields(body, "Can't read connection type", connectionType_))
        setState(DECODED);
}

bool PayloadConnectStats::encode(OBuffer& out) { return encodeFields(*this, out, version_, connectionType_); }

void PayloadConnectStats::print(std::ostream& os) const { printHeader(os, "CONNECT_STATS"); }

const char* PayloadConnectStats::connectionTypeString() const {
    // This table has no gap at the start: 0 is "CONNECTING", 6 is "LOCAL_LEGACY", and 7 and above
    // give "UNKNOWN".
    static const char* const names[] = {"CONNECTING", "LOCAL",      "P2P",         "UDP_RELAY",
                                        "TCP_RELAY",  "HTTP_RELAY", "LOCAL_LEGACY"};
    return tableName(names, connectionType_, "UNKNOWN");
}

// ---- RENDEZVOUS_STATS

PayloadRendezvousStats::PayloadRendezvousStats(const boost::shared_ptr<RendezvousStats>& stats)
    : Payload(RENDEZVOUS_STATS, 0, 11, ENCODABLE) {
    // Without statistics the members keep their zeros and the payload can still be encoded; both
    // NAT types then read as "UNKNOWN" in the JSON.
    if (!stats) return;
    clientNat_ = stats->clientNat;
    deviceNat_ = stats->deviceNat;
    // The narrowing drops the high bits, so 65537 opened ports are sent as 1.
    portsOpened_ = static_cast<uint16_t>(stats->portsOpened);
    socketsOpened_ = static_cast<uint16_t>(stats->socketsOpened);
}

PayloadRendezvousStats::PayloadRendezvousStats(const IBuffer& body) : Payload(RENDEZVOUS_STATS, 0, 11, DECODE_ERROR) {
    // The version test has to come first: readFields runs only for version 1, so bytes of another
    // layout are not taken for these fields.
    if (readVersion(body, version_) && readFields(body, "Can't read rendezvous stats packet", clientNat_, deviceNat_,
                                                  portsOpened_, socketsOpened_))
        setState(DECODED);
}

bool PayloadRendezvousStats::encode(OBuffer& out) {
    // The constant goes out in place of version_. After a successful decode both are 1, so the
    // version byte survives a round trip.
    return encodeFields(*this, out, STATS_VERSION, clientNat_, deviceNat_, portsOpened_, socketsOpened_);
}

void PayloadRendezvousStats::print(std::ostream& os) const { printHeader(os, "RENDEZVOUS_STATS"); }

// Adds to the caller's object: keys with other names stay, and these four are overwritten. The
// returned copy is made after the changes.
Json::Value PayloadRendezvousStats::json(Json::Value& value) const {
    value["clientNat"] = convertNatTypeToName(clientNat_);
    value["deviceNat"] = convertNatTypeToName(deviceNat_);
    value["portsOpened"] = portsOpened_;
    value["socketsOpened"] = socketsOpened_;
    return value;
}

// ---- CONNECTION_STATS

PayloadConnectionStats::PayloadConnectionStats(uint32_t duration, uint32_t receivedPackets, uint32_t sentPackets,
                                               uint32_t receivedBytes, uint32_t sentBytes)
    : Payload(CONNECTION_STATS, 0, 25, ENCODABLE),
      duration_(duration),
      receivedPackets_(receivedPackets),
      sentPackets_(sentPackets),
      receivedBytes_(receivedBytes),
      sentBytes_(sentBytes) {}

// The 25 bytes are the version byte and five 32-bit counters, 21 in all, which leaves 4 for the
// header.
PayloadConnectionStats::PayloadConnectionStats(const IBuffer& body) : Payload(CONNECTION_STATS, 0, 25, DECODE_ERROR) {
    if (readVersion(body, version_) && readFields(body, "Can't read connection stats packet", duration_,
                                                  receivedPackets_, sentPackets_, receivedBytes_, sentBytes_))
        setState(DECODED);
}

bool PayloadConnectionStats::encode(OBuffer& out) {
    return encodeFields(*this, out, STATS_VERSION, duration_, receivedPackets_, sentPackets_, receivedBytes_,
                        sentBytes_);
}

void PayloadConnectionStats::print(std::ostream& os) const { printHeader(os, "CONNECTION_STATS"); }

Json::Value PayloadConnectionStats::json() const {
    // The version is left out, so the object holds only the five counters.
    Json::Value v(Json::objectValue);
    v["duration"] = duration_;
    v["receivedPackets"] = receivedPackets_;
    v["sentPackets"] = sentPackets_;
    v["receivedBytes"] = receivedBytes_;
    v["sentBytes"] = sentBytes_;
    return v;
}

// ---- ATTACH_STATS

PayloadAttachStats::PayloadAttachStats(const IBuffer& body) : Payload(ATTACH_STATS, 0, 7, DECODE_ERROR) {
    // encrypted_ keeps the whole byte. Bits other than 0x01 do not affect encrypted(), but encode
    // writes them back as they came.
    if (readVersion(body, version_) && readFields(body, "Can't read attach stats packet", status_, encrypted_))
        setState(DECODED);
}

bool PayloadAttachStats::encode(OBuffer& out) { return encodeFields(*this, out, STATS_VERSION, status_, encrypted_); }

void PayloadAttachStats::print(std::ostream& os) const { printHeader(os, "ATTACH_STATS"); }

const char* PayloadAttachStats::statusCodeString() const {
    // Codes 0 to 9 are indexes into this table, with 0 as success; 10 and above give the empty
    // text.
    static const char* const names[] = {"OK",
                                        "FAILED",
                                        "VERIFICATION_FAILED",
                                        "DECRYPTION_FAILED",
                                        "ATTACH_TIMED_OUT",
                                        "GSP_ATTACH_FAILED",
                                        "CONTROLLER_INVITE_FAILE",
                                        "DNS_LOOKUP_FAILED",
                                        "NONCE_VERIFICATION_FAILED",
                                        "INTEGRITY_CHECK_FAILED"};
    return tableName(names, status_, "");
}

Json::Value PayloadAttachStats::json() const {
    Json::Value v(Json::objectValue);
    // A code without a name appears here as an empty string, and its number is not in the JSON;
    // status() still returns it.
    v["status"] = statusCodeString();
    v["encrypted"] = encrypted() ? "yes" : "no";
    return v;
}

}  // namespace telvo
