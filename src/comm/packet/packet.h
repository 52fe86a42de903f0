#pragma once

// The unit every transport sends and receives: a header, an ordered payload list and the bytes
// the packet was encoded into or received as.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "comm/packet/header.h"
#include "comm/packet/payload.h"
#include "util/buffer.h"
#include "util/telvoendpoint.h"

namespace telvo {

class CryptoContext;
class KeyedHash;

class Packet {
public:
    enum state_t { ENCODABLE = 0, ENCODED = 1, DECODED = 2, DECODE_ERROR = 3 };

    explicit Packet(uint8_t type);
    Packet(uint8_t type, const TSI& tsi);
    // SP_ATTACH takes the part as its server-peer part, CP_REQ_SP and PROBE as the client-peer
    // part. A zero part leaves a packet that refuses to encode.
    Packet(uint8_t version, uint8_t type, uint32_t part);
    Packet(uint8_t version, uint8_t type, const TSI& tsi, uint16_t sequence, uint16_t tag);
    // Responses to a request. A zero server-peer part for CP_REQ_SP/CP_CONN_SP, or a zero
    // controller part for SP_ATTACH/CP_REQ_SP, leaves a packet that refuses to encode.
    Packet(uint8_t version, const Packet& request, uint32_t serverPeerPart);
    Packet(uint8_t version, const Packet& request, uint64_t controllerPart);
    // Received bytes (copied); DECODED when the header decodes, else DECODE_ERROR.
    Packet(BufAccess bytes, const Endpoint& sender);
    Packet(const Buffer& bytes, const Endpoint& sender);
    explicit Packet(const Header& header);
    virtual ~Packet();

    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    static std::shared_ptr<Packet> create(BufAccess bytes);
    static std::shared_ptr<Packet> createOutputPacketFromInputPacket(const std::shared_ptr<Packet>& received);
    static std::shared_ptr<Packet> createMicroInviteResponsePacket();
    // The total length announced by the packet at the start of the bytes; 0 when it cannot be
    // one (fewer than 16 bytes, or announcing more than there are).
    static unsigned lengthFromBuffer(const uint8_t* data, unsigned count);

    // ---- payloads
    // Refuses an empty pointer, anything after a VERIFY payload and anything that would make
    // the packet longer than its 16-bit length field.
    bool insertPayload(const std::shared_ptr<Payload>& payload);
    bool removePayload(const std::shared_ptr<Payload>& payload) { return payloads_.removePayload(payload); }
    unsigned countPayloads() const { return static_cast<unsigned>(payloads_.size()); }
    const Payloads& payloads() const { return payloads_; }
    std::shared_ptr<Payload> getPayload(Payload::type_t code, std::shared_ptr<Payload>& container, int n = 0) const;
    std::shared_ptr<Payload> getPayload(Payload::type_t code, int n = 0) const;

    // Decodes the received payloads. When the packet carries a CRYPTO payload under a suite with
    // an integrity trailer, the trailer is checked with the context first and that payload is
    // only decrypted when the check passes; a failed check returns false and leaves the payload
    // undecrypted (DECODE_ERROR, so the packet is not valid). A forwarder context checks
    // nothing: it opens nothing either, and passes the payloads on as received.
    bool readPayloads(const boost::shared_ptr<CryptoContext>& context);
    // For packets of the data phase: true only when the trailer checks with the context's data
    // suite and the packet carries CRYPTO payloads only under that suite, all opened. Nothing is
    // decoded when the trailer does not check.
    bool readProtectedPayloads(const boost::shared_ptr<CryptoContext>& context);
    bool isValid() const;

    // ---- integrity
    bool hasVerify() const { return static_cast<bool>(payloads_.getVerify()); }
    unsigned verificationLength() const;
    bool insertVerification(const uint8_t* data, unsigned count);
    bool insertVerification(const KeyedHash& hash);
    bool getVerification(const uint8_t*& data, unsigned& count) const;
    // Checks the trailer over all received bytes with the context's data suite.
    bool verifySharedIntegrity(const boost::shared_ptr<CryptoContext>& context) const;
    // Writes the trailer into the last bytes of the encoded packet with the context's data suite
    // (encodes first when needed).
    bool insertSharedIntegrity(const boost::shared_ptr<CryptoContext>& context);

    // ---- bytes
    bool encode(OBuffer& out);
    bool encode();
    std::shared_ptr<OBufferOwner> getEncodedBuffer();
    const std::shared_ptr<OBufferOwner>& getOBuffer() const { return obuf_; }
    const uint8_t* getIBufPtr() const { return ibuf_ ? ibuf_->start() : nullptr; }
    unsigned getIBufLen() const { return ibuf_ ? ibuf_->size() : 0; }
    unsigned length() const { return header_.calculateHeaderLength() + payloads_.length(); }
    unsigned lengthFromHeader() const { return header_.length(); }
    bool forward();
    void setCO(uint64_t controllerPart);

    // ---- header
    const Header& header() const { return header_; }
    const TSI& tsi() const { return header_.tsi(); }
    uint32_t tsiCP() const { return header_.tsi().cp; }
    uint32_t tsiSP() const { return header_.tsi().sp; }
    uint64_t tsiCO() const { return header_.tsi().co; }
    uint8_t type() const { return header_.type(); }
    uint8_t version() const { return header_.version(); }
    uint16_t sequence() const { return header_.sequence(); }
    uint16_t tag() const { return header_.tag(); }
    bool isResponse() const { return (header_.flags() & Header::FLAG_RESPONSE) != 0; }
    bool isException() const { return (header_.flags() & Header::FLAG_EXCEPTION) != 0; }
    void setException() { header_.modifyFlags(Header::FLAG_EXCEPTION, 0); }
    bool isMicro() const { return (header_.type() & 0x80) != 0; }
    bool isData() const { return header_.type() == Header::DATA; }
    uint8_t getHeaderRetrans() const { return header_.retrans(); }
    void setHeaderRetrans(uint8_t r) { header_.setRetrans(r); }
    bool isHeaderValid() const { return state_ == DECODED; }
    bool isEncodable() const;
    state_t state() const { return state_; }
    const char* stateName() const { return stateName(state_); }
    static const char* stateName(int state);
    // False when the packet was built from an identifier part that must not be zero.
    bool hasValidIdentity() const { return validIdentity_; }

    // ---- printing
    void print(std::ostream& os) const;
    std::string getDesc() const;

    // The sender of a received packet; empty for packets built for sending.
    Endpoint endpoint;

private:
    void receive(const uint8_t* data, unsigned count);
    bool needsIntegrity() const;
    void decodeRemaining(const boost::shared_ptr<CryptoContext>& context, PayloadIntegrity integrity);

    Header header_;
    Payloads payloads_;
    std::shared_ptr<OBufferOwner> obuf_;
    std::shared_ptr<IBufferOwner> ibuf_;
    state_t state_;
    bool validIdentity_ = true;
};

std::ostream& operator<<(std::ostream& os, const Packet& packet);

// Printers for log statements; they hold a reference and must not outlive the packet.
class PacketHdrPH {
public:
    PacketHdrPH(const Packet& packet, bool shortForm) : packet_(packet), short_(shortForm) {}
    friend std::ostream& operator<<(std::ostream& os, const PacketHdrPH& p);

private:
    const Packet& packet_;
    bool short_;
};

class PacketPH {
public:
    explicit PacketPH(const Packet& packet) : packet_(packet) {}
    friend std::ostream& operator<<(std::ostream& os, const PacketPH& p) {
        p.packet_.print(os);
        return os;
    }

private:
    const Packet& packet_;
};

// The body printer shows the same full form.
typedef PacketPH PacketBodyPH;

}  // namespace telvo
