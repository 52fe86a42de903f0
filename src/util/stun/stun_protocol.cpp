/*
 * Turns STUN messages into datagram bytes and back. Encoding writes the 20-byte header and then
 * each attribute, padded to 4 bytes; decoding walks the same layout and keeps the attributes as
 * raw values. Addresses are a second step on such a value: the plain and the XOR forms share one
 * reader and one writer, which differ only in whether they are given a key made from the message's
 * cookie and transaction id.
 */
#include "util/stun/stun_protocol.h"

#include <openssl/rand.h>

#include "base/log.h"
#include "util/buffer.h"
#include "util/buffer_printers.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo::stun {

namespace {
using Udp = boost::asio::ip::udp;

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
unsigned padded(std::size_t n) {
    return static_cast<unsigned>((n + 3) & ~std::size_t(3));
}

// The cookie in network byte order, then the 12 id bytes: 16 in all, enough to cover an IPv6
// address. An IPv4 address uses the first four bytes, so only the cookie masks it.
std::array<uint8_t, 16> xorKey(const StunMessage& message) {
    std::array<uint8_t, 16> key{};
    key[0] = static_cast<uint8_t>(message.magicCookie >> 24);
    key[1] = static_cast<uint8_t>(message.magicCookie >> 16);
    key[2] = static_cast<uint8_t>(message.magicCookie >> 8);
    key[3] = static_cast<uint8_t>(message.magicCookie);
    const auto& id = message.transactionId.bytes();
    std::copy(id.begin(), id.end(), key.begin() + 4);
    return key;
}

// Reads reserved byte, family and port, then the address bytes of the family. The key, when
// given, is XORed over port and address as they are read.
std::optional<Udp::endpoint> parseAddress(const StunAttribute& attribute, const std::array<uint8_t, 16>* key) {
    IBuffer in(attribute.value);
    uint8_t reserved = 0;
    uint8_t family = 0;
    std::array<uint8_t, 2> portBytes{};
    if (!in.read(reserved) || !in.read(family) || !in.read(portBytes.data(), 2)) return std::nullopt;
    // The port is masked with the first two key bytes, the same ones that begin the address mask.
    // With the standard cookie they are 0x21 and 0x12, so the bytes 0x2C 0x84 become 0x0D 0x96,
    // port 3478.
    if (key) {
        portBytes[0] ^= (*key)[0];
        portBytes[1] ^= (*key)[1];
    }
    const uint16_t port = static_cast<uint16_t>(portBytes[0] << 8 | portBytes[1]);
    // The family decides how many address bytes must be there. Bytes left over after them are
    // ignored, and a family other than 1 or 2 gives no address.
    if (family == 1) {
        boost::asio::ip::address_v4::bytes_type a{};
        if (!in.read(a.data(), 4)) return std::nullopt;
        if (key)
            for (std::size_t i = 0; i < a.size(); ++i) a[i] ^= (*key)[i];
        return Udp::endpoint(boost::asio::ip::address_v4(a), port);
    }
    if (family == 2) {
        boost::asio::ip::address_v6::bytes_type a{};
        if (!in.read(a.data(), 16)) return std::nullopt;
        if (key)
            for (std::size_t i = 0; i < a.size(); ++i) a[i] ^= (*key)[i];
        return Udp::endpoint(boost::asio::ip::address_v6(a), port);
    }
    return std::nullopt;
}

StunAttribute makeAddress(uint16_t type, const Udp::endpoint& endpoint, const std::array<uint8_t, 16>* key) {
    StunAttribute attribute;
    attribute.type = type;
    std::vector<uint8_t>& v = attribute.value;
    const bool v4 = endpoint.address().is_v4();
    v.push_back(0);
    v.push_back(v4 ? 1 : 2);
    v.push_back(static_cast<uint8_t>(endpoint.port() >> 8));
    v.push_back(static_cast<uint8_t>(endpoint.port()));
    if (v4) {
        const auto a = endpoint.address().to_v4().to_bytes();
        v.insert(v.end(), a.begin(), a.end());
    } else {
        const auto a = endpoint.address().to_v6().to_bytes();
        v.insert(v.end(), a.begin(), a.end());
    }
    // The reserved and family bytes stay unmasked, since the reader needs the family before it
    // knows the address size. The address starts at offset 4 of the value but at offset 0 of the
    // key, hence i - 4.
    if (key) {
        v[2] ^= (*key)[0];
        v[3] ^= (*key)[1];
        for (std::size_t i = 4; i < v.size(); ++i) v[i] ^= (*key)[i - 4];
    }
    return attribute;
}
}  // namespace

bool TransactionId::init() {
    // Drawn into a local array, so a failed draw leaves the previous bytes in place and only
    // clears the valid flag.
    std::array<uint8_t, size> fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
        valid_ = false;
        return false;
    }
    bytes_ = fresh;
    valid_ = true;
    return true;
}

std::ostream& operator<<(std::ostream& os, const TransactionId& id) {
    return os << "TransactionId: " << BufPHShort(id.bytes().data(), TransactionId::size);
}

bool StunAttribute::encode(OBuffer& out) const {
    // The length field has 16 bits and counts the value without padding: a 5-byte value is written
    // with length 5, followed by three zero bytes.
    if (value.size() > 0xFFFF) return false;
    if (!out.write(type) || !out.write(static_cast<uint16_t>(value.size())) || !out.write(value)) return false;
    // Padding counts from the start of the message; the writer starts there.
    while (out.used() % 4 != 0)
        if (!out.write(uint8_t(0))) return false;
    return true;
}

bool StunAttribute::decode(const IBuffer& in) {
    uint16_t t = 0;
    uint16_t length = 0;
    if (!in.read(t) || !in.read(length)) return false;
    std::vector<uint8_t> v;
    if (!in.read(v, length)) return false;
    // Assigned only after every read has succeeded, so a failed decode leaves the attribute as it
    // was.
    type = t;
    value = std::move(v);
    return true;
}

StunMessage::StunMessage() {
    transactionId.init();
}

std::vector<uint8_t> StunMessage::encode() const {
    // The header's length field counts the padded attributes but not the header. A Binding Request
    // with its one 4-byte CHANGE-REQUEST value has 4 + 4 = 8 there and takes 28 bytes in all. The
    // buffer is sized from the same sum, so this must agree with the padding
    // StunAttribute::encode() writes.
    std::size_t sum = 0;
    for (const auto& a : attributes) sum += 4 + padded(a.value.size());
    OBufferOwner out(static_cast<unsigned>(kHeaderSize + sum));
    bool ok = out.write(messageType) && out.write(static_cast<uint16_t>(sum)) && out.write(magicCookie) &&
              out.write(transactionId.bytes().data(), TransactionId::size);
    for (const auto& a : attributes) ok = ok && a.encode(out);
    // An empty vector is the sign of failure; a message that was encoded has at least its header.
    if (!ok) return {};
    return out.toVector();
}

bool StunMessage::decode(const std::vector<uint8_t>& bytes) {
    return decode(bytes.data(), bytes.size());
}

bool StunMessage::decode(const uint8_t* data, std::size_t length) {
    truncated_ = false;
    if (length < kHeaderSize || length > 0xFFFFFF) return false;
    IBuffer in(data, static_cast<unsigned>(length));
    uint16_t type = 0;
    // Read to step over the field; the attribute loop goes by the bytes that arrived.
    uint16_t declaredLength = 0;
    uint32_t cookie = 0;
    std::array<uint8_t, TransactionId::size> id{};
    if (!in.read(type) || !in.read(declaredLength) || !in.read(cookie) || !in.read(id.data(), TransactionId::size))
        return false;
    // Nothing but the truncated flag changes before the whole header is read, so a datagram that
    // is too short leaves the earlier message contents standing.
    messageType = type;
    magicCookie = cookie;
    transactionId = TransactionId(id);
    attributes.clear();
    while (in.free() > 0) {
        StunAttribute a;
        if (!a.decode(in)) {
            // The attributes read so far stay usable and the decode still succeeds; callers that
            // care must ask truncated().
            truncated_ = true;
            break;
        }
        // The padding after the value is then skipped. The header is 20 bytes, so counting from
        // the start of the message aligns attributes too. Padding missing at the very end is no
        // truncation.
        attributes.push_back(std::move(a));
        while (in.used() % 4 != 0 && in.free() > 0) in.skip(1);
    }
    return true;
}

// Returns a copy of the first match; later attributes of the same type are not looked at.
std::optional<StunAttribute> StunMessage::findAttribute(uint16_t type) const {
    for (const auto& a : attributes)
        if (a.type == type) return a;
    return std::nullopt;
}

StunAttribute StunAttributeChangeRequest::create(bool changePort, bool changeIp) {
    // The flags form one 32-bit big-endian value: asking for both changes gives 0x06, sent as 00
    // 00 00 06.
    const uint32_t flags = (changePort ? kChangePortFlag : 0) | (changeIp ? kChangeIpFlag : 0);
    StunAttribute a;
    a.type = kAttrChangeRequest;
    a.value = {static_cast<uint8_t>(flags >> 24), static_cast<uint8_t>(flags >> 16), static_cast<uint8_t>(flags >> 8),
               static_cast<uint8_t>(flags)};
    return a;
}

StunMessage StunMessageBindingRequest::create(bool changePort, bool changeIp) {
    StunMessage m;
    m.messageType = kBindingRequest;
    // The attribute is attached even when neither change is asked for; its value is then four zero
    // bytes.
    m.attributes.push_back(StunAttributeChangeRequest::create(changePort, changeIp));
    return m;
}

std::optional<Udp::endpoint> StunAttributeAddress::parse(const StunAttribute& attribute) {
    return parseAddress(attribute, nullptr);
}

StunAttribute StunAttributeAddress::make(uint16_t type, const Udp::endpoint& endpoint) {
    return makeAddress(type, endpoint, nullptr);
}

std::optional<Udp::endpoint> StunAttributeXorAddress::parse(const StunAttribute& attribute, const StunMessage& message) {
    const auto key = xorKey(message);
    return parseAddress(attribute, &key);
}

StunAttribute StunAttributeXorAddress::make(uint16_t type, const Udp::endpoint& endpoint, const StunMessage& message) {
    // The message's cookie and transaction id must be final by now: if either changes afterwards,
    // the receiver unmasks with another key and reads a wrong address.
    const auto key = xorKey(message);
    return makeAddress(type, endpoint, &key);
}

}  // namespace telvo::stun
