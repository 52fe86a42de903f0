#pragma once

// Payloads: the type-length-value records that follow a packet header, their ordered list and
// the factory that decodes them.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "util/buffer_pool.h"

namespace boost {
namespace asio {
namespace ip {
class tcp;
class udp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace ip
}  // namespace asio
}  // namespace boost

namespace telvo {

class IBuffer;
class OBuffer;
class Certificate;
class CryptoContext;
class IPXdata;
class GatewayConnectionId;
class ProgramVersion;
class PeerCapability;

// Whether the integrity trailer of the packet a payload came from has been checked. A CRYPTO
// payload whose suite carries such a trailer is only decrypted once it has (decrypting first
// would answer an attacker's questions about the padding).
enum class PayloadIntegrity { unchecked, verified };

class Payload {
public:
    typedef uint8_t type_t;
    enum : type_t {
        CERT = 0x30,
        SP_ID = 0x31,
        NONCE = 0x32,
        NONCE_ID = 0x33,
        NOTIFY = 0x34,
        IPX = 0x35,
        CRYPTO = 0x36,
        VERIFY = 0x37,
        GW = 0x38,
        EP = 0x39,
        VERSION = 0x3A,
        CAPABILITY = 0x3B,
        PIGGY = 0x3C,
        WINDOW = 0x3D,
        TIME = 0x3E,
        CP_ID = 0x3F,
        DESCR = 0x40,
        SACK = 0x41,
        STATS = 0x42,
        CONNECT_STATS = 0x43,
        RENDEZVOUS_STATS = 0x44,
        CONNECTION_STATS = 0x45,
        ATTACH_STATS = 0x46,
        PING = 0x47,
        SYSLOG_CONFIG = 0x48,
        GWWS = 0x49,
        SYSTEM_INFO = 0x4A,
        FINGERPRINT = 0x4B,
        PUSH = 0x4C,
        PUSH_DATA = 0x4D,
        STREAM_STATS = 0x4E,
        BASESTATION_AUTH = 0x4F,
        CONNECTION_INFO = 0x50,
        RANDOM = 0x51,
        KEY_ID = 0x52,
    };

    enum state_t {
        CREATED = 0,
        ENCODABLE = 1,
        DECODED = 2,
        DECODE_ENCRYPTED = 3,
        DECODE_ERROR = 4,
        DECODE_UNKNOWN = 5,
        DECODE_UNKNOWN_OPTIONAL = 6,
    };

    static constexpr uint8_t FLAG_OPTIONAL = 0x80;
    static constexpr uint8_t FLAG_PAYLOADS = 0x01;
    // Only these flag bits are ever written.
    static constexpr uint8_t FLAGS_SENT = 0x81;
    static constexpr unsigned HEADER_LENGTH = 4;
    // The length field is 16 bits: nothing longer can be sent.
    static constexpr unsigned MAX_LENGTH = 0xFFFF;

    typedef boost::asio::ip::basic_endpoint<boost::asio::ip::tcp> tcp_endpoint;
    typedef boost::asio::ip::basic_endpoint<boost::asio::ip::udp> udp_endpoint;

    Payload(type_t type, uint8_t flags, unsigned length, state_t state)
        : type_(type), flags_(flags), length_(length), state_(state) {}
    virtual ~Payload();
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;

    virtual bool isEncodable() const { return state_ == ENCODABLE; }
    virtual bool isValid() const { return state_ == DECODED; }
    virtual bool insertPayload(const std::shared_ptr<Payload>& payload);
    // Total bytes on the wire, header included. May exceed 65535 for a payload built too large;
    // such a payload refuses to encode.
    virtual unsigned length() const { return length_; }
    virtual bool encode(OBuffer& out) = 0;

    // Typed access: the kind that carries the content answers true, every other kind false.
    virtual std::shared_ptr<Certificate> getCert() const;
    virtual bool getNonce(unsigned& length, const uint8_t*& data) const;
    virtual bool getNonceId(uint32_t& id, unsigned& length, const uint8_t*& data) const;
    virtual bool getNotification(uint32_t& code, unsigned& length, const uint8_t*& data) const;
    virtual bool getPiggyback(uint32_t& id, unsigned& length, const uint8_t*& data) const;
    virtual bool getSPId(int& type, std::string& id) const;
    virtual bool getCPId(int& type, std::string& id) const;
    virtual bool getDescr(uint8_t& type, std::vector<uint8_t>& descr) const;
    virtual bool getIPX(IPXdata& ipx, const uint8_t** extra, unsigned* extraLength) const;
    virtual bool getSeq(uint32_t& seq) const;
    virtual bool getFlag(bool& value, uint8_t mask) const;
    virtual bool getPnsId(uint16_t& id) const;
    virtual bool getGW(tcp_endpoint& ep, uint32_t* tsi, GatewayConnectionId* id) const;
    virtual bool getEP(tcp_endpoint& ep) const;
    virtual bool getEP(udp_endpoint& ep) const;
    virtual bool getVersion(ProgramVersion& version) const;
    virtual bool getCapabilities(PeerCapability& capability) const;
    virtual bool getCode(uint32_t& code) const;
    virtual bool getPurpose(uint8_t& purpose) const;
    virtual bool getDataType(uint8_t& type) const;
    virtual bool getWindowInfo(const uint8_t*& data, unsigned& length) const;
    virtual bool getTimeType(int& type) const;
    virtual bool getTime(long& time) const;
    virtual bool getVerification(const uint8_t*& data, unsigned& length) const;
    virtual bool insertVerification(const uint8_t* data, unsigned length);
    virtual std::shared_ptr<Payload> getPayload(type_t type, int n, int* count) const;
    virtual unsigned getNumPayloads() const;
    virtual bool decrypt(const boost::shared_ptr<CryptoContext>& context);
    virtual void print(std::ostream& os) const = 0;

    // Writes code, flags (only the sendable bits) and length; rewinds and fails when the
    // length does not fit the 16-bit field or the bytes do not fit the buffer.
    bool encodeHeader(OBuffer& out) const;
    void printHeader(std::ostream& os, const std::string& name) const;

    type_t type() const { return type_; }
    uint8_t flags() const { return flags_; }
    state_t state() const { return state_; }
    void setState(state_t s) { state_ = s; }
    const char* stateName() const { return stateName(state_); }
    static const char* stateName(int state);
    static const char* typeName(type_t type);

    // Decodes the payload at the reader's position; empty when nothing could be decoded. The
    // reader always ends after the payload (or at its end).
    static std::shared_ptr<Payload> create(const IBuffer& in, const boost::shared_ptr<CryptoContext>& context,
                                           PayloadIntegrity integrity = PayloadIntegrity::unchecked);

    // Kinds whose contents are key-exchange values; their printed forms never show them.
    static bool hasSecretContent(type_t type);
    // The line printed in place of such contents.
    static void printMasked(std::ostream& os, unsigned length);

protected:
    void setLength(unsigned length) { length_ = length; }
    void setType(type_t type) { type_ = type; }
    void setFlags(uint8_t flags) { flags_ = flags; }

private:
    type_t type_;
    uint8_t flags_;
    unsigned length_;
    state_t state_;
};

std::ostream& operator<<(std::ostream& os, const Payload& payload);

// The ordered payloads of a packet, or the inner payloads of a CRYPTO payload.
class Payloads {
public:
    // Pooled: a packet's list is made and dropped with every packet.
    typedef std::vector<std::shared_ptr<Payload>, PoolAllocator<std::shared_ptr<Payload>>> list_t;
    typedef list_t::const_iterator const_iterator;

    bool isEncodable() const;
    unsigned length() const;
    bool encode(OBuffer& out) const;
    bool isValid() const;
    std::shared_ptr<Payload> getVerify() const;
    // The n-th payload of the code, counting inner payloads of CRYPTO payloads in order;
    // container becomes the CRYPTO payload holding it (empty for a top-level one).
    std::shared_ptr<Payload> getPayload(Payload::type_t code, int n, std::shared_ptr<Payload>& container,
                                        int* count = nullptr) const;
    bool removePayload(const std::shared_ptr<Payload>& payload);
    bool forward();

    void push_back(const std::shared_ptr<Payload>& p) { list_.push_back(p); }
    std::size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    const std::shared_ptr<Payload>& back() const { return list_.back(); }
    const std::shared_ptr<Payload>& operator[](std::size_t i) const { return list_[i]; }
    const_iterator begin() const { return list_.begin(); }
    const_iterator end() const { return list_.end(); }

private:
    list_t list_;
};

std::ostream& operator<<(std::ostream& os, const Payloads& payloads);

// Any payload code this side does not know (or whose body ran past the packet).
class PayloadUnknown : public Payload {
public:
    explicit PayloadUnknown(const IBuffer& body);
    bool isEncodable() const override { return false; }
    bool isValid() const override { return state() == DECODE_UNKNOWN_OPTIONAL; }
    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;
    const std::vector<uint8_t>& data() const { return data_; }

private:
    std::vector<uint8_t> data_;
};

}  // namespace telvo
