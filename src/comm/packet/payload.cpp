/*
 * Gives payload records their shared behaviour: refusing defaults for the typed getters, header
 * encoding, text names and printing, plus the ordered list and the fallback kind for records that
 * could not be decoded. A derived kind overrides the getters it can answer, and the list reaches
 * them through virtual calls without knowing the concrete class. Payloads::encode does not consult
 * isEncodable, so a caller that depends on the state has to ask first. Validity is also a virtual
 * question, which lets an unknown optional record pass while a plain unknown one fails the whole
 * list.
 */
#include "comm/packet/payload.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "base/log.h"
#include "util/buffer.h"
#include "util/buffer_printers.h"

TELVO_LOG_MODULE(PROTOCOL);

namespace telvo {

Payload::~Payload() = default;

// These defaults leave their output arguments untouched, so a caller must test the result before
// it reads them. A new kind overrides just what it can answer.
bool Payload::insertPayload(const std::shared_ptr<Payload>&) { return false; }
std::shared_ptr<Certificate> Payload::getCert() const { return {}; }
bool Payload::getNonce(unsigned&, const uint8_t*&) const { return false; }
bool Payload::getNonceId(uint32_t&, unsigned&, const uint8_t*&) const { return false; }
bool Payload::getNotification(uint32_t&, unsigned&, const uint8_t*&) const { return false; }
bool Payload::getPiggyback(uint32_t&, unsigned&, const uint8_t*&) const { return false; }
bool Payload::getSPId(int&, std::string&) const { return false; }
bool Payload::getCPId(int&, std::string&) const { return false; }
bool Payload::getDescr(uint8_t&, std::vector<uint8_t>&) const { return false; }
bool Payload::getIPX(IPXdata&, const uint8_t**, unsigned*) const { return false; }
bool Payload::getSeq(uint32_t&) const { return false; }
bool Payload::getFlag(bool&, uint8_t) const { return false; }
bool Payload::getPnsId(uint16_t&) const { return false; }
bool Payload::getGW(tcp_endpoint&, uint32_t*, GatewayConnectionId*) const { return false; }
bool Payload::getEP(tcp_endpoint&) const { return false; }
bool Payload::getEP(udp_endpoint&) const { return false; }
bool Payload::getVersion(ProgramVersion&) const { return false; }
bool Payload::getCapabilities(PeerCapability&) const { return false; }
bool Payload::getCode(uint32_t&) const { return false; }
bool Payload::getPurpose(uint8_t&) const { return false; }
bool Payload::getDataType(uint8_t&) const { return false; }
bool Payload::getWindowInfo(const uint8_t*&, unsigned&) const { return false; }
bool Payload::getTimeType(int&) const { return false; }
bool Payload::getTime(long&) const { return false; }
bool Payload::getVerification(const uint8_t*&, unsigned&) const { return false; }
bool Payload::insertVerification(const uint8_t*, unsigned) { return false; }
// The count pointer is not written here, so a caller has to initialise the variable it passes.
std::shared_ptr<Payload> Payload::getPayload(type_t, int, int*) const { return {}; }
unsigned Payload::getNumPayloads() const { return 0; }
bool Payload::decrypt(const boost::shared_ptr<CryptoContext>&) { return false; }

bool Payload::encodeHeader(OBuffer& out) const {
    // length() is virtual, so a kind that computes its size is measured as it stands now. It is
    // held as unsigned so that 65536 is caught below instead of wrapping to 0 in the 16-bit field.
    const unsigned len = length();
    if (len < HEADER_LENGTH || len > MAX_LENGTH) {
        TLOG_ERROR << "Payload '" << typeName(type_) << "' length " << len << " does not fit the length field";
        return false;
    }
    // Remembered so that a write failing halfway leaves no partial header: the buffer goes back to
    // where it stood.
    uint8_t* const begin = out.getPos();
    // The mask drops received flag bits that must not be sent on: flags 0xC1 go out as 0x81.
    if (out.write(type_) && out.write(static_cast<uint8_t>(flags_ & FLAGS_SENT)) &&
        out.write(static_cast<uint16_t>(len)))
        return true;
    out.goBack(begin);
    return false;
}

void Payload::printHeader(std::ostream& os, const std::string& name) const {
    os << "---- Payload : " << name << " l=" << std::dec << length()
       << ((flags_ & FLAG_OPTIONAL) ? " f=O" : " f=-");
    // The raw flags appear when a bit besides the optional one is set: 0x80 prints just "f=O",
    // 0x81 prints "f=O (81)". The cast keeps the byte from printing as a character, and std::dec
    // undoes the hex mode for later output.
    if (flags_ & 0x7F) os << " (" << std::hex << unsigned(flags_) << std::dec << ")";
    os << " s=" << stateName() << "\n";
}

// Takes an int, so a value outside the enum still gets a printable name.
const char* Payload::stateName(int state) {
    switch (state) {
    case CREATED: return "CREATED";
    case ENCODABLE: return "ENCODABLE";
    case DECODED: return "DECODED";
    case DECODE_ENCRYPTED: return "DECODE_ENCRYPTED";
    case DECODE_ERROR: return "DECODE_ERROR";
    case DECODE_UNKNOWN: return "DECODE_UNKNOWN";
    case DECODE_UNKNOWN_OPTIONAL: return "DECODE_UNKNOWN_OPTIONAL";
    default: return "UNKNOWN";
    }
}

const char* Payload::typeName(type_t type) {
    switch (type) {
    case CERT: return "CERT";
    case SP_ID: return "SP_ID";
    case NONCE: return "NONCE";
    case NONCE_ID: return "NONCE_ID";
    case NOTIFY: return "NOTIFY";
    case IPX: return "IPX";
    case CRYPTO: return "CRYPTO";
    case VERIFY: return "VERIFY";
    case GW: return "GW";
    case EP: return "EP";
    case VERSION: return "VERSION";
    case CAPABILITY: return "CAPABILITY";
    case PIGGY: return "PIGGY";
    case WINDOW: return "WINDOW";
    case TIME: return "TIME";
    case CP_ID: return "CP_ID";
    case DESCR: return "DESCR";
    case SACK: return "SACK";
    case STATS: return "STATS";
    case CONNECT_STATS: return "CONNECT_STATS";
    case RENDEZVOUS_STATS: return "RENDEZVOUS_STATS";
    case CONNECTION_STATS: return "CONNECTION_STATS";
    case ATTACH_STATS: return "ATTACH_STATS";
    case SYSTEM_INFO: return "SYSTEM_INFO";
    case PUSH: return "PUSH";
    case PUSH_DATA: return "PUSH_DATA";
    case STREAM_STATS: return "STREAM_STATS";
    case BASESTATION_AUTH: return "BASESTATION_AUTH";
    case CONNECTION_INFO: return "CONNECTION_INFO";
    case RANDOM: return "RANDOM";
    case KEY_ID: return "KEY_ID";
    default: return "UNKNOWN";  // PING, SYSLOG_CONFIG, GWWS and FINGERPRINT included
    }
}

// Works on the code, not on the object's class, so PayloadUnknown::print can mask a secret kind
// that failed to decode as itself.
bool Payload::hasSecretContent(type_t type) {
    return type == NONCE || type == RANDOM || type == KEY_ID || type == BASESTATION_AUTH;
}

void Payload::printMasked(std::ostream& os, unsigned length) {
    os << "Data         : (" << std::dec << length << " bytes, not shown)\n";
}

std::ostream& operator<<(std::ostream& os, const Payload& payload) {
    payload.print(os);
    return os;
}

// ---- Payloads

bool Payloads::isEncodable() const {
    // True for an empty list, as isValid is too.
    return std::all_of(list_.begin(), list_.end(), [](const auto& p) { return p->isEncodable(); });
}

// Each length includes that payload's header, so payloads of 12 and 20 bytes give 32.
unsigned Payloads::length() const {
    unsigned sum = 0;
    for (const auto& p : list_) sum += p->length();
    return sum;
}

bool Payloads::encode(OBuffer& out) const {
    // Stops at the first failure. Payloads already written stay in the buffer, since the rewind in
    // encodeHeader covers one header and not the list.
    for (const auto& p : list_)
        if (!p->encode(out)) return false;
    return true;
}

bool Payloads::isValid() const {
    for (const auto& p : list_) {
        // A PayloadUnknown passes here when its state is DECODE_UNKNOWN_OPTIONAL. The first
        // invalid payload decides, and the log names no later one.
        if (!p->isValid()) {
            TLOG_WARN << "Payload invalid, type: '" << unsigned(p->type()) << "'";
            return false;
        }
    }
    return true;
}

std::shared_ptr<Payload> Payloads::getVerify() const {
    // Looks at the last position alone: a VERIFY followed by another payload is not found.
    if (!list_.empty() && list_.back()->type() == Payload::VERIFY) return list_.back();
    return {};
}

// Walks the list with m as the number of matches passed so far. With NONCE, CRYPTO holding two
// NONCEs, NONCE and n = 2, the first match makes m 1, the CRYPTO payload is asked for its match 1,
// and it becomes the container. On failure the container keeps its old value. The count is written
// on failure only, and a negative n reports 0.
std::shared_ptr<Payload> Payloads::getPayload(Payload::type_t code, int n, std::shared_ptr<Payload>& container,
                                              int* count) const {
    int m = 0;
    if (n >= 0) {
        for (const auto& p : list_) {
            // Tested before the CRYPTO branch, so a search for CRYPTO itself counts top-level ones
            // and does not look inside them.
            if (p->type() == code) {
                if (m == n) {
                    container.reset();
                    return p;
                }
                ++m;
            } else if (p->type() == Payload::CRYPTO) {
                // Starts at 0 because the base getPayload returns without writing a count.
                int inner = 0;
                // The index becomes relative to this container: matches already passed outside it
                // are subtracted.
                std::shared_ptr<Payload> found = p->getPayload(code, n - m, &inner);
                if (found) {
                    container = p;
                    return found;
                }
                // Inner matches passed over use up indexes too, which keeps the numbering
                // continuous across the container.
                m += inner;
            }
            if (m > n) break;
        }
    }
    if (count) *count = m;
    return {};
}

bool Payloads::removePayload(const std::shared_ptr<Payload>& payload) {
    // Compares pointers, not contents, and searches the top level only. If the same object was
    // added twice, the first entry goes and the second stays.
    auto it = std::find(list_.begin(), list_.end(), payload);
    if (it == list_.end()) return false;
    list_.erase(it);
    return true;
}

// Turns received payloads into sendable ones by state alone; contents are not touched. A payload
// in another state, such as DECODE_ERROR, ends the walk with false, and those before it keep their
// new ENCODABLE state.
bool Payloads::forward() {
    for (const auto& p : list_) {
        const auto s = p->state();
        if (s != Payload::DECODED && s != Payload::DECODE_ENCRYPTED && s != Payload::DECODE_UNKNOWN_OPTIONAL)
            return false;
        p->setState(Payload::ENCODABLE);
    }
    return true;
}

std::ostream& operator<<(std::ostream& os, const Payloads& payloads) {
    for (const auto& p : payloads) p->print(os);
    return os;
}

// ---- PayloadUnknown

PayloadUnknown::PayloadUnknown(const IBuffer& body) : Payload(0, 0, HEADER_LENGTH, DECODE_UNKNOWN) {
    body.read(data_, body.free());
    // Comes after the read because it uses the copied size: a 6-byte body gives a length of 10.
    setLength(HEADER_LENGTH + static_cast<unsigned>(data_.size()));
}

// The content is not understood, so it is never sent on.
bool PayloadUnknown::encode(OBuffer&) { return false; }

void PayloadUnknown::print(std::ostream& os) const {
    std::ostringstream name;
    // Built in a separate stream so that the hex mode and the zero fill do not leak into the
    // caller's stream.
    name << "Unknown (0x" << std::hex << std::setw(2) << std::setfill('0') << unsigned(type()) << ")";
    printHeader(os, name.str());
    os << "Size         : " << std::dec << data_.size() << "\n";
    // A secret kind lands here when its body ran past the packet, so the code has to be checked
    // before dumping the bytes.
    if (hasSecretContent(type())) {
        printMasked(os, static_cast<unsigned>(data_.size()));
        return;
    }
    os << "Data         : \n" << BufPH(data_.data(), static_cast<unsigned>(data_.size()), 0);
}

}  // namespace telvo
