#pragma once

// STUN Binding Requests and the address attributes of their answers. Only the request form this
// system sends is built; answers are read through bounds-checked readers, so a short or lying
// datagram yields fewer attributes or no address, never a read past its end.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace telvo {
class IBuffer;
class OBuffer;

namespace stun {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccessResponse = 0x0101;

constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrChangeRequest = 0x0003;
constexpr uint16_t kAttrChangedAddress = 0x0005;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint16_t kAttrOtherAddress = 0x802C;

constexpr uint32_t kChangePortFlag = 0x02;
constexpr uint32_t kChangeIpFlag = 0x04;

constexpr std::size_t kHeaderSize = 20;

class TransactionId {
public:
    static constexpr std::size_t size = 12;
    // All zero and not valid until init() succeeds.
    TransactionId() = default;
    explicit TransactionId(const std::array<uint8_t, size>& bytes) : bytes_(bytes), valid_(true) {}

    // Draws 12 bytes from the cryptographic random source. False, with the id left invalid, when
    // the source fails: an all-zero id would match any other request that failed the same way.
    bool init();
    bool valid() const { return valid_; }
    const std::array<uint8_t, size>& bytes() const { return bytes_; }
    std::array<uint8_t, size>& bytes() { return bytes_; }

    bool operator<(const TransactionId& o) const { return bytes_ < o.bytes_; }
    bool operator==(const TransactionId& o) const { return bytes_ == o.bytes_; }
    bool operator!=(const TransactionId& o) const { return bytes_ != o.bytes_; }

private:
    std::array<uint8_t, size> bytes_{};
    bool valid_ = false;
};

// "TransactionId: " and 24 lower-case hex digits.
std::ostream& operator<<(std::ostream& os, const TransactionId& id);

struct StunAttribute {
    uint16_t type = 0;
    std::vector<uint8_t> value;  // without padding

    bool encode(OBuffer& out) const;
    // False when the type, the length or the whole value cannot be read.
    bool decode(const IBuffer& in);
};

class StunMessage {
public:
    // Cookie 0x2112A442, a fresh random transaction id (see transactionId().valid()), no attributes.
    StunMessage();

    std::vector<uint8_t> encode() const;
    // False only when the 20-byte header cannot be read whole. Attributes are read up to the end
    // of the bytes given; a last attribute that does not fit is dropped and reported by truncated().
    bool decode(const std::vector<uint8_t>& bytes);
    bool decode(const uint8_t* data, std::size_t length);

    std::optional<StunAttribute> findAttribute(uint16_t type) const;

    uint32_t magicCookie = kMagicCookie;
    TransactionId transactionId;
    uint16_t messageType = 0;
    std::vector<StunAttribute> attributes;

    // After decode: an attribute ran past the end of the datagram and was dropped.
    bool truncated() const { return truncated_; }

private:
    bool truncated_ = false;
};

struct StunAttributeChangeRequest {
    // CHANGE-REQUEST: changePort sets 0x02, changeIp 0x04.
    static StunAttribute create(bool changePort, bool changeIp);
};

struct StunMessageBindingRequest {
    static StunMessage create(bool changePort, bool changeIp);
};

struct StunAttributeAddress {
    // A plain address value (MAPPED-ADDRESS, CHANGED-ADDRESS, OTHER-ADDRESS).
    static std::optional<boost::asio::ip::udp::endpoint> parse(const StunAttribute& attribute);
    static StunAttribute make(uint16_t type, const boost::asio::ip::udp::endpoint& endpoint);
};

struct StunAttributeXorAddress {
    // An XOR-coded address, unmasked with the cookie and transaction id of the message carrying it.
    static std::optional<boost::asio::ip::udp::endpoint> parse(const StunAttribute& attribute, const StunMessage& message);
    static StunAttribute make(uint16_t type, const boost::asio::ip::udp::endpoint& endpoint, const StunMessage& message);
};

// The receive record of one datagram.
struct StunPacket {
    std::array<uint8_t, 1500> buffer{};
    boost::asio::ip::udp::endpoint sender{boost::asio::ip::address_v4::any(), 0};
};

}  // namespace stun
}  // namespace telvo
