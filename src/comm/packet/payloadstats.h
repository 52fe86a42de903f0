#pragma once

// Fixed-layout statistics payloads: STATS (the report's event), CONNECT_STATS, RENDEZVOUS_STATS,
// CONNECTION_STATS and ATTACH_STATS, with the names of the statistics vocabulary.

#include <boost/shared_ptr.hpp>

#include "comm/packet/payload.h"

namespace Json {
class Value;
}

namespace telvo {

struct RendezvousStats;

class PayloadStats : public Payload {
public:
    explicit PayloadStats(uint8_t event);
    explicit PayloadStats(const IBuffer& body);

    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

    uint8_t event() const { return event_; }
    // "UNKNOWN_EVENT" for codes without a name.
    const char* statsType() const;

private:
    uint8_t event_ = 0;
};

class PayloadConnectStats : public Payload {
public:
    explicit PayloadConnectStats(uint8_t connectionType);
    explicit PayloadConnectStats(const IBuffer& body);

    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

    uint8_t version() const { return version_; }
    uint8_t connectionType() const { return connectionType_; }
    // "UNKNOWN" for values without a name.
    const char* connectionTypeString() const;

private:
    uint8_t version_ = 1;
    uint8_t connectionType_ = 0;
};

class PayloadRendezvousStats : public Payload {
public:
    // Counters beyond 16 bits keep their low 16 bits.
    explicit PayloadRendezvousStats(const boost::shared_ptr<RendezvousStats>& stats);
    explicit PayloadRendezvousStats(const IBuffer& body);

    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;
    // Sets "clientNat", "deviceNat", "portsOpened" and "socketsOpened" on value; returns a copy.
    Json::Value json(Json::Value& value) const;

    uint8_t clientNat() const { return clientNat_; }
    uint8_t deviceNat() const { return deviceNat_; }
    uint16_t portsOpened() const { return portsOpened_; }
    uint16_t socketsOpened() const { return socketsOpened_; }

private:
    uint8_t version_ = 1;
    uint8_t clientNat_ = 0;
    uint8_t deviceNat_ = 0;
    uint16_t portsOpened_ = 0;
    uint16_t socketsOpened_ = 0;
};

class PayloadConnectionStats : public Payload {
public:
    PayloadConnectionStats(uint32_t duration, uint32_t receivedPackets, uint32_t sentPackets, uint32_t receivedBytes,
                           uint32_t sentBytes);
    explicit PayloadConnectionStats(const IBuffer& body);

    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;
    Json::Value json() const;

private:
    uint8_t version_ = 1;
    uint32_t duration_ = 0;
    uint32_t receivedPackets_ = 0;
    uint32_t sentPackets_ = 0;
    uint32_t receivedBytes_ = 0;
    uint32_t sentBytes_ = 0;
};

// Built only by peers; decoded, printed and re-encoded here.
class PayloadAttachStats : public Payload {
public:
    explicit PayloadAttachStats(const IBuffer& body);

    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;
    // "" for codes without a name.
    const char* statusCodeString() const;
    Json::Value json() const;

    uint8_t status() const { return status_; }
    bool encrypted() const { return (encrypted_ & 0x01) != 0; }

private:
    uint8_t version_ = 1;
    uint8_t status_ = 0;
    uint8_t encrypted_ = 0;
};

}  // namespace telvo
