/*
 * Builds, decodes, encodes and prints packets. A packet made for sending starts ENCODABLE,
 * collects payloads and becomes ENCODED once its bytes are written. A received one keeps a copy of
 * its bytes in ibuf_, decodes its header at once and its payloads when readPayloads() or
 * readProtectedPayloads() is called. Integrity data comes last on the sending side, since it is
 * written into the encoded bytes, and is checked before protected payloads are opened on the
 * receiving side. The header's total length follows the payload list through insertPayload(), and
 * encode() refuses a packet where the two disagree.
 */
#include "comm/packet/packet.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/log.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "crypto/keyedhash.h"
#include "util/buffer_printers.h"

TELVO_LOG_MODULE(PROTOCOL);

namespace telvo {

Packet::Packet(uint8_t type) : header_(type, 0, Header::CURRENT_VERSION, 0), state_(ENCODABLE) {}

Packet::Packet(uint8_t type, const TSI& tsi) : Packet(type) { header_.tsi() = tsi; }

Packet::Packet(uint8_t version, uint8_t type, uint32_t part) : header_(type, 0, version, 0), state_(ENCODABLE) {
    if (type != Header::SP_ATTACH && type != Header::CP_REQ_SP && type != Header::PROBE)
        TELVO_FATAL_STOP("Illegal packet type in Packet Constructor");
    // Construction goes on with a zero part; validIdentity_ is what later makes isEncodable() and
    // encode() refuse.
    if (part == 0) {
        TLOG_ERROR << "Illegal TSI part (zero) in Packet Constructor";
        validIdentity_ = false;
    }
    if (type == Header::SP_ATTACH)
        header_.tsi().sp = part;
    else
        header_.tsi().cp = part;
}

Packet::Packet(uint8_t version, uint8_t type, const TSI& tsi, uint16_t sequence, uint16_t tag)
    : header_(type, sequence, version, tag), state_(ENCODABLE) {
    header_.tsi() = tsi;
    // The header constructor gives U_INVITE no controller part, so a nonzero one needs its flag
    // set here. The length then grows from 16 to 24; left at 16, it would make encode() fail for a
    // packet without payloads.
    if (type == Header::U_INVITE && tsi.co != 0) {
        header_.modifyFlags(Header::FLAG_CONTROLLER, 0);
        header_.setTotalLength(header_.calculateHeaderLength());
    }
}

namespace {

// The part of a response that is the same whichever identifier part the responder adds.
Header responseHeader(uint8_t version, const Header& request, bool clearMicroFlags) {
    // Type, identifier, sequence and tag come from the request. Its total length still counts the
    // request's payloads, so it is reset to the header alone. Clearing the flags of a U_INVITE
    // also drops its controller part from the layout, which is why the length is computed
    // afterwards.
    Header h = request;
    h.setVersion(version);
    if (clearMicroFlags && request.type() == Header::U_INVITE) h.resetFlags(0);
    h.setTotalLength(h.calculateHeaderLength());
    h.modifyFlags(Header::FLAG_RESPONSE, 0);
    return h;
}

}  // namespace

Packet::Packet(uint8_t version, const Packet& request, uint32_t serverPeerPart)
    : header_(responseHeader(version, request.header_, true)), state_(ENCODABLE) {
    // The width of the argument picks between this constructor and the controller one, so callers
    // need an exact uint32_t or uint64_t; a plain int is ambiguous. For U_INVITE a zero part is
    // allowed and keeps the request's value.
    const uint8_t t = request.type();
    if (t == Header::CP_REQ_SP || t == Header::CP_CONN_SP) {
        if (serverPeerPart == 0) {
            TLOG_ERROR << "Illegal TSI part (SP) in Packet Constructor";
            validIdentity_ = false;
        }
        header_.tsi().sp = serverPeerPart;
    } else if (t == Header::U_INVITE && serverPeerPart != 0) {
        header_.tsi().sp = serverPeerPart;
    }
}

Packet::Packet(uint8_t version, const Packet& request, uint64_t controllerPart)
    : header_(responseHeader(version, request.header_, false)), state_(ENCODABLE) {
    const uint8_t t = request.type();
    if (t == Header::SP_ATTACH || t == Header::CP_REQ_SP) {
        if (controllerPart == 0) {
            TLOG_ERROR << "Illegal TSI part (CO) in Packet Constructor";
            validIdentity_ = false;
        }
        // The flags are copied from the request, so this part is encoded only if the request had
        // FLAG_CONTROLLER set.
        header_.tsi().co = controllerPart;
    }
}

Packet::Packet(BufAccess bytes, const Endpoint& sender) : endpoint(sender), state_(DECODE_ERROR) {
    receive(bytes.begin(), bytes.size());
}

Packet::Packet(const Buffer& bytes, const Endpoint& sender) : endpoint(sender), state_(DECODE_ERROR) {
    receive(bytes.start(), bytes.size());
}

// DECODED here means just that the header is usable: with no received bytes, readPayloads() and
// forward() return false.
Packet::Packet(const Header& header) : header_(header), state_(DECODED) {}

Packet::~Packet() = default;

void Packet::receive(const uint8_t* data, unsigned count) {
    // Decoding the header moves the reader of ibuf_ to the first payload, where the payload
    // functions carry on. The start and size still cover the whole packet, as the integrity check
    // needs.
    ibuf_ = makePooled<IBufferOwner>(data, count);
    state_ = header_.decode(*ibuf_) ? DECODED : DECODE_ERROR;
}

std::shared_ptr<Packet> Packet::create(BufAccess bytes) { return makePooled<Packet>(bytes, Endpoint()); }

std::shared_ptr<Packet> Packet::createOutputPacketFromInputPacket(const std::shared_ptr<Packet>& received) {
    // Works on a second copy, so setCO() on the outgoing packet leaves the received one unchanged.
    auto p = makePooled<Packet>(BufAccess(received->getIBufPtr(), received->getIBufLen()), Endpoint());
    p->forward();
    return p;
}

std::shared_ptr<Packet> Packet::createMicroInviteResponsePacket() {
    auto p = std::make_shared<Packet>(Header::U_INVITE);
    p->header_.modifyFlags(Header::FLAG_RESPONSE, 0);
    return p;
}

unsigned Packet::lengthFromBuffer(const uint8_t* data, unsigned count) {
    if (data == nullptr || count < Header::MIN_LENGTH) return 0;
    // The length is big-endian: bytes 0x01 0x20 announce 288, which gives 0 if only 200 bytes are
    // there. Bytes beyond the announced length are accepted here, while Header::decode() wants an
    // exact match.
    const unsigned len = (unsigned(data[14]) << 8) | data[15];
    return len > count ? 0 : len;
}

bool Packet::insertPayload(const std::shared_ptr<Payload>& payload) {
    // VERIFY has to stay last, because insertVerification() writes its data at the end of what has
    // been encoded.
    if (!payload || hasVerify()) return false;
    if (length() + payload->length() > Payload::MAX_LENGTH) {
        TLOG_ERROR << "Payload '" << Payload::typeName(payload->type()) << "' of " << payload->length()
                   << " bytes would make the packet longer than 65535 bytes";
        return false;
    }
    payloads_.push_back(payload);
    header_.setTotalLength(length());
    return true;
}

std::shared_ptr<Payload> Packet::getPayload(Payload::type_t code, std::shared_ptr<Payload>& container,
                                            int n) const {
    return payloads_.getPayload(code, n, container);
}

std::shared_ptr<Payload> Packet::getPayload(Payload::type_t code, int n) const {
    std::shared_ptr<Payload> container;
    return payloads_.getPayload(code, n, container);
}

bool Packet::needsIntegrity() const {
    // Looks ahead with a reader of its own, so that decodeRemaining() still begins at the first
    // payload. Only the outer payloads are visited, not those nested in a CRYPTO block.
    IBuffer scan(*ibuf_, ibuf_->free());
    uint8_t code = 0;
    uint8_t flags = 0;
    uint16_t len = 0;
    while (scan.read(code) && scan.read(flags) && scan.read(len)) {
        uint16_t suite = 0;
        if (code == Payload::CRYPTO && len >= Payload::HEADER_LENGTH + 2 && scan.read(suite)) {
            if (CryptoContext::verificationLength(suite) > 0) return true;
            // The two suite bytes are already consumed. For a CRYPTO payload of 40 bytes, len
            // becomes 38 and 34 bytes are skipped after the 4-byte header and the suite.
            len = static_cast<uint16_t>(len - 2);
        }
        // A length below the header size would wrap around in the subtraction, so the walk ends
        // there.
        if (len < Payload::HEADER_LENGTH || !scan.skip(len - Payload::HEADER_LENGTH)) break;
    }
    return false;
}

bool Packet::readPayloads(const boost::shared_ptr<CryptoContext>& context) {
    // A true result means that no required check failed, not that every payload decoded; isValid()
    // answers that.
    if (state_ != DECODED || !ibuf_) return false;
    PayloadIntegrity integrity = PayloadIntegrity::unchecked;
    bool result = true;
    // A forwarder holds no keys and opens nothing, so there is no trailer it could check and
    // no plaintext a failed check would have to protect.
    if (context && !context->forwarder && ibuf_->free() > 0 && needsIntegrity()) {
        // The check uses the context's data suite, whichever suite the CRYPTO payload names.
        if (verifySharedIntegrity(context)) {
            integrity = PayloadIntegrity::verified;
        } else {
            TLOG_WARN << "Integrity check failed, protected payloads stay closed: " << PacketHdrPH(*this, false);
            result = false;
        }
    }
    // Runs after a failed check as well, so payloads outside CRYPTO can still be read; the
    // unchecked mark is what keeps the protected ones closed.
    decodeRemaining(context, integrity);
    return result;
}

void Packet::decodeRemaining(const boost::shared_ptr<CryptoContext>& context, PayloadIntegrity integrity) {
    while (ibuf_->free() > 0) {
        // The loop ends only if create() consumes bytes each time, also when it returns an empty
        // pointer.
        std::shared_ptr<Payload> p = Payload::create(*ibuf_, context, integrity);
        if (p) insertPayload(p);
    }
}

bool Packet::readProtectedPayloads(const boost::shared_ptr<CryptoContext>& context) {
    if (state_ != DECODED || !ibuf_ || !context) return false;
    const CryptoContext::code_t suite = context->dataCode;
    // Unlike readPayloads(), this demands the trailer whatever the packet contains, and a suite
    // without a trailer counts as a failure.
    if (CryptoContext::verificationLength(suite) == 0 || !verifySharedIntegrity(context)) {
        TLOG_WARN << "Integrity check failed, packet dropped: " << PacketHdrPH(*this, false);
        return false;
    }
    decodeRemaining(context, PayloadIntegrity::verified);
    bool sawCrypto = false;
    for (const auto& p : payloads_) {
        uint32_t code = 0;
        if (p->type() != Payload::CRYPTO) continue;
        sawCrypto = true;
        // One CRYPTO payload under another suite, or one that did not open, rejects the packet.
        // The payload list is already filled by then, so callers must go by the result. Payloads
        // of other types are passed over, but a packet with no CRYPTO payload at all gives false.
        if (!p->getCode(code) || code != suite || p->state() != Payload::DECODED) return false;
    }
    return sawCrypto;
}

bool Packet::isValid() const {
    // Meant for received packets: one that is ENCODABLE or ENCODED also gives false.
    if (state_ != DECODED) {
        TLOG(LogMask::log) << "Packet state != DECODED";
        return false;
    }
    return payloads_.isValid();
}

// The size of the VERIFY data without its payload header. encode() adds it to the bytes written,
// because that data is supplied later.
unsigned Packet::verificationLength() const {
    auto v = payloads_.getVerify();
    return v ? v->length() - Payload::HEADER_LENGTH : 0;
}

bool Packet::insertVerification(const uint8_t* data, unsigned count) {
    auto v = payloads_.getVerify();
    // Needs an earlier encode() into the packet's own buffer. With a 16-byte header and just a
    // VERIFY payload for 32 bytes, encoding writes 20 bytes and this call appends the other 32,
    // which makes 52.
    if (!obuf_ || !v) return false;
    if (!v->insertVerification(data, count)) return false;
    return obuf_->write(data, count);
}

bool Packet::insertVerification(const KeyedHash& hash) {
    return insertVerification(hash.string(), hash.size());
}

bool Packet::getVerification(const uint8_t*& data, unsigned& count) const {
    auto v = payloads_.getVerify();
    return v && v->getVerification(data, count);
}

bool Packet::verifySharedIntegrity(const boost::shared_ptr<CryptoContext>& context) const {
    if (!ibuf_ || !context) return false;
    // The check covers the packet from its first header byte, however far the reader has moved.
    // Zero counts as success; only a negative result is a failure.
    return context->verifySharedIntegrity(context->dataCode, ibuf_->start(), ibuf_->size()) >= 0;
}

bool Packet::insertSharedIntegrity(const boost::shared_ptr<CryptoContext>& context) {
    // encode() also succeeds when the packet was already encoded into a caller's buffer. Then
    // obuf_ is empty and there is nothing to write the trailer into, hence the separate test.
    if (!context || !encode() || !obuf_) return false;
    return context->insertSharedIntegrity(context->dataCode, obuf_->start(), obuf_->size()) >= 0;
}

bool Packet::isEncodable() const { return state_ == ENCODABLE && validIdentity_ && payloads_.isEncodable(); }

bool Packet::encode(OBuffer& out) {
    if (!validIdentity_) {
        TLOG_ERROR << "cannot encode a packet built with a zero identifier part";
        return false;
    }
    uint8_t* const begin = out.getPos();
    if (!header_.encode(out)) {
        out.goBack(begin);
        TLOG_ERROR << "cannot encode header";
        return false;
    }
    if (!payloads_.encode(out)) {
        out.goBack(begin);
        TLOG_ERROR << "cannot encode paylaods";
        return false;
    }
    // The last guard against a length field that no longer matches the payloads. Like the failures
    // above, it rewinds the buffer, so the caller never keeps half a packet.
    const unsigned used = static_cast<unsigned>(out.getPos() - begin) + verificationLength();
    if (used != header_.length()) {
        out.goBack(begin);
        TLOG_ERROR << "used(" << used << ") != len(" << header_.length() << ")";
        return false;
    }
    state_ = ENCODED;
    return true;
}

bool Packet::encode() {
    // Repeated calls reuse the first result, so payloads added after encoding do not reach the
    // buffer.
    if (state_ == ENCODED) return true;
    const unsigned len = length();
    // Tested on the computed length, since the header field holds 16 bits and would have cut off
    // anything larger.
    if (len > Payload::MAX_LENGTH) {
        TLOG_ERROR << "packet of " << len << " bytes does not fit its length field";
        return false;
    }
    obuf_ = makePooled<OBufferOwner>(len);
    return encode(*obuf_);
}

std::shared_ptr<OBufferOwner> Packet::getEncodedBuffer() {
    if (!encode()) return {};
    return obuf_;
}

bool Packet::forward() {
    if (state_ != DECODED || !ibuf_) return false;
    // Copies the received bytes as they are instead of encoding the payloads again, so those the
    // forwarder could not open pass through intact. The ENCODED state then stops encode() from
    // rebuilding the buffer.
    auto out = makePooled<OBufferOwner>(ibuf_->size());
    out->write(ibuf_->start(), ibuf_->size());
    obuf_ = out;
    state_ = ENCODED;
    return true;
}

void Packet::setCO(uint64_t controllerPart) {
    header_.tsi().co = controllerPart;
    if (state_ == ENCODED && obuf_) {
        // A second writer goes over the header in place. The flags do not change, so the header
        // keeps its size and the payloads behind it stay put, and the write position of obuf_,
        // which insertVerification() depends on, does not move.
        OBuffer over(obuf_->start(), obuf_->size());
        header_.encode(over);
    }
}

const char* Packet::stateName(int state) {
    switch (state) {
    case ENCODABLE: return "ENCODABLE";
    case ENCODED: return "ENCODED";
    case DECODED: return "DECODED";
    case DECODE_ERROR: return "DECODE_ERROR";
    default: return "UNKNOWN";
    }
}

namespace {

// Kept in ascending order without overlap, as printMaskedDump() moves through them once.
typedef std::vector<std::pair<unsigned, unsigned>> Ranges;  // [begin, end) offsets

// CRYPTO payloads nest; a dump looks this deep and hides everything below.
constexpr unsigned MAX_DUMP_NESTING = 8;

// The byte ranges of [begin, end) that hold the contents of payloads whose printed forms hide
// them, walking the payload records from `begin`. The null suites carry their inner payloads in
// clear, so their blocks are walked as well.
void secretRanges(const uint8_t* bytes, unsigned begin, unsigned end, unsigned depth, Ranges& out) {
    // Depth starts at 0, so levels 0 to 8 are walked and a block at level 9 is hidden whole.
    if (depth > MAX_DUMP_NESTING) {
        if (begin < end) out.emplace_back(begin, end);
        return;
    }
    unsigned pos = begin;
    while (pos + Payload::HEADER_LENGTH <= end) {
        const Payload::type_t type = bytes[pos];
        const uint8_t flags = bytes[pos + 1];
        const unsigned length = (unsigned(bytes[pos + 2]) << 8) | bytes[pos + 3];
        // A length of 0 would leave pos where it is and loop forever.
        if (length < Payload::HEADER_LENGTH) return;
        // A record that claims more than is left is cut at the end, so no range leaves the buffer.
        const unsigned stop = std::min(end, pos + length);
        const unsigned body = pos + Payload::HEADER_LENGTH;
        if (Payload::hasSecretContent(type)) {
            if (body < stop) out.emplace_back(body, stop);
        } else if (type == Payload::CRYPTO && body + 2 <= stop) {
            const CryptoContext::code_t code = (unsigned(bytes[body]) << 8) | bytes[body + 1];
            const bool clear = code == CryptoContext::SIGN_W_NULL || code == CryptoContext::CRYPT_W_NULL ||
                               code == CryptoContext::CRYPT_W_NULL_DATA;
            // A code without bit 0x08 is walked whatever the flag says; one with that bit needs
            // FLAG_PAYLOADS.
            const bool payloads = (flags & Payload::FLAG_PAYLOADS) != 0 || (code & 0x08) == 0;
            if (clear && payloads) secretRanges(bytes, body + 2, stop, depth + 1, out);
        }
        pos = stop;
    }
}

// A hex dump of the packet's bytes in which the hidden ranges appear as a line giving their
// offset and size only.
void printMaskedDump(std::ostream& os, const uint8_t* bytes, unsigned count, unsigned headerLength) {
    Ranges hidden;
    // For example, a 24-byte header followed by a hidden payload of 20 bytes gives the range 28 to
    // 44: bytes 0 to 27 are dumped, then comes "001c:  (16 bytes, not shown)", then the dump
    // resumes at offset 44.
    if (headerLength < count) secretRanges(bytes, headerLength, count, 0, hidden);
    unsigned pos = 0;
    for (const auto& range : hidden) {
        if (range.first > pos) os << BufPH(bytes + pos, range.first - pos, pos);
        // Formatting in a separate stream keeps the hex base and zero fill out of the caller's
        // stream.
        std::ostringstream line;
        line << std::hex << std::setw(4) << std::setfill('0') << range.first << ":  (" << std::dec
             << (range.second - range.first) << " bytes, not shown)\n";
        os << line.str();
        pos = range.second;
    }
    if (pos < count) os << BufPH(bytes + pos, count - pos, pos);
}

}  // namespace

void Packet::print(std::ostream& os) const {
    os << header_ << " S=" << stateName();
    const unsigned computed = length();
    const unsigned headerLength = header_.calculateHeaderLength();
    // A header length above the computed one is normal while the payloads are still undecoded, so
    // PL is shown only for other mismatches.
    if (computed != header_.length() && !(computed == headerLength && header_.length() > headerLength))
        os << "  PL=" << computed;
    const bool verb2 = TLOG_ENABLED(LogMask::verb2);
    if (verb2 || TLOG_ENABLED(LogMask::verb1)) os << "\n" << payloads_;
    if (!verb2) return;
    const uint8_t* bytes = nullptr;
    unsigned count = 0;
    // The outgoing bytes come first, so a forwarded packet shows the copy that setCO() may have
    // changed.
    if (obuf_) {
        bytes = obuf_->start();
        count = obuf_->used() ? obuf_->used() : obuf_->size();
    } else if (ibuf_) {
        bytes = ibuf_->start();
        count = ibuf_->size();
    }
    if (count == 0) return;
    os << "-------- Encoded: --------\n";
    // Bytes whose header does not decode give no payload records to look for.
    printMaskedDump(os, bytes, count, state_ == DECODE_ERROR ? count : headerLength);
}

std::string Packet::getDesc() const {
    std::ostringstream s;
    // Gives, for example, "24/2/PROBE Request/7": computed length, version, type and direction,
    // sequence.
    s << length() << "/" << unsigned(version()) << "/" << header_.strtype() << " " << header_.strreqrsp() << "/"
      << sequence();
    return s.str();
}

std::ostream& operator<<(std::ostream& os, const Packet& packet) {
    packet.print(os);
    return os;
}

std::ostream& operator<<(std::ostream& os, const PacketHdrPH& p) {
    const Header& h = p.packet_.header();
    // The short form reads "PROBE Request, 24 bytes"; the long one adds the identifier in front
    // and "[v2,#7]" after the direction, with the retransmission count inside the brackets when it
    // is not zero. Both show the length from the header field.
    if (p.short_) return os << h.strtype() << " " << h.strreqrsp() << ", " << std::dec << h.length() << " bytes";
    os << h.tsi() << " " << h.strtype() << " " << h.strreqrsp() << "[v" << std::dec << unsigned(h.version()) << ",#"
       << h.sequence();
    if (h.retrans() != 0) os << "," << unsigned(h.retrans());
    return os << "], " << h.length() << " bytes";
}

}  // namespace telvo
