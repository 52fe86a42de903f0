/*
 * Implements payloads made of one sub-type byte and a run of bytes, with encoding, decoding and
 * printing shared in PayloadTypedBuf. The derived classes choose the payload code, the flags and
 * the sub-type, convert the bytes to their own form and name the sub-type for printing. Decoding
 * accepts any sub-type value, so a reader has to check it before relying on the meaning of the
 * bytes. Data built by a sender and data read from a body are kept in the same members, so the
 * getters work alike for both.
 */
#include "comm/packet/payloadtypedbuf.h"

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "base/log.h"
#include "comm/packet/payload_fields.h"
#include "crypto/certificate.h"
#include "util/buffer_printers.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {
// The extra byte is the sub-type, which the payload length counts as well.
constexpr unsigned TYPED_HEADER = Payload::HEADER_LENGTH + 1;
constexpr unsigned PRINTED_MAX = 32;

// Used for both SP_ID and CP_ID; the numbers match PayloadSPId::MAIL and PayloadSPId::URL.
const char* peerIdName(uint8_t t) {
    switch (t) {
    case 1: return "MAIL";
    case 2: return "URL";
    default: return "Unknown";
    }
}
}  // namespace

// ---- PayloadTypedBuf

PayloadTypedBuf::PayloadTypedBuf(type_t type, uint8_t flags, uint8_t subType)
    : Payload(type, flags, TYPED_HEADER, CREATED), subType_(subType) {}

// A null pointer counts as zero bytes whatever n says, which keeps the length and the copied range
// in step. The result is still ENCODABLE with only the sub-type byte, so a caller for whom that is
// not enough must set the state itself, as PayloadCert does.
PayloadTypedBuf::PayloadTypedBuf(type_t type, uint8_t flags, uint8_t subType, const uint8_t* bytes, unsigned n)
    : Payload(type, flags, TYPED_HEADER + (bytes ? n : 0), ENCODABLE),
      subType_(subType),
      data_(bytes, bytes + (bytes ? n : 0)) {}

PayloadTypedBuf::PayloadTypedBuf(type_t type, uint8_t flags, uint8_t subType, const std::string& text)
    : PayloadTypedBuf(type, flags, subType, reinterpret_cast<const uint8_t*>(text.data()),
                      static_cast<unsigned>(text.size())) {}

PayloadTypedBuf::PayloadTypedBuf(type_t type, const IBuffer& body) : Payload(type, 0, HEADER_LENGTH, DECODE_ERROR) {
    if (!body.read(subType_)) return;
    // The data has no length field of its own: it is whatever remains after the sub-type byte.
    if (!body.read(data_, body.free())) {
        TLOG(LogMask::user1) << "Can't read Typed Buffer";
        return;
    }
    setState(DECODED);
}

bool PayloadTypedBuf::encode(OBuffer& out) {
    return encodePayloadFields(*this, out, subType_, data_);
}

void PayloadTypedBuf::printTyped(std::ostream& os, const char* name, const char* subTypeName) const {
    printHeader(os, name);
    const unsigned n = static_cast<unsigned>(data_.size());
    os << "Data Type    : " << subTypeName << " (" << unsigned(subType_) << ")\n";
    os << "Data (len=" << std::setw(3) << n;
    // With 40 bytes of data the line shows the length 40 and says that 32 are printed; up to 32
    // bytes the remark is left out.
    if (n > PRINTED_MAX) os << ", " << PRINTED_MAX << " bytes printed";
    os << ");\n" << BufPH(data_.data(), std::min(n, PRINTED_MAX), 0);
}

// ---- CERT

PayloadCert::PayloadCert(const std::shared_ptr<Certificate>& certificate)
    : PayloadTypedBuf(CERT, 0, certificate ? certificate->type() : uint8_t(X509),
                      certificate ? certificate->getDER().data() : nullptr,
                      certificate ? static_cast<unsigned>(certificate->getDER().size()) : 0),
      certificate_(certificate) {
    // The base constructor has already chosen ENCODABLE, even without bytes. A missing certificate
    // or an empty DER form goes back to CREATED, because there is nothing to send.
    if (!certificate || certificate->getDER().empty()) setState(CREATED);
}

PayloadCert::PayloadCert(const IBuffer& body) : PayloadTypedBuf(CERT, body) {}

PayloadCert::~PayloadCert() = default;

std::shared_ptr<Certificate> PayloadCert::getCert() const {
    if (data().empty()) return {};
    // Parses the stored bytes on each call, so a built payload and a decoded one give their
    // certificate the same way. The sub-type tells the parser which certificate type to expect.
    return Certificate::createFromDER(data().data(), static_cast<unsigned>(data().size()), subType());
}

void PayloadCert::print(std::ostream& os) const { printTyped(os, "CERT", subType() == X509 ? "X509" : "Unknown"); }

// ---- SP_ID, CP_ID

PayloadSPId::PayloadSPId(uint8_t subType, const std::string& id) : PayloadTypedBuf(SP_ID, 0, subType, id) {}
PayloadSPId::PayloadSPId(const IBuffer& body) : PayloadTypedBuf(SP_ID, body) {}

bool PayloadSPId::getSPId(int& type, std::string& id) const {
    type = subType();
    // Copies by range, so a zero byte inside the identity is kept. The type is passed on as
    // received, including values that print as "Unknown".
    id.assign(data().begin(), data().end());
    return true;
}

void PayloadSPId::print(std::ostream& os) const { printTyped(os, "SP_ID", peerIdName(subType())); }

PayloadCPId::PayloadCPId(uint8_t subType, const std::string& id) : PayloadTypedBuf(CP_ID, 0, subType, id) {}
PayloadCPId::PayloadCPId(const IBuffer& body) : PayloadTypedBuf(CP_ID, body) {}

bool PayloadCPId::getCPId(int& type, std::string& id) const {
    type = subType();
    id.assign(data().begin(), data().end());
    return true;
}

void PayloadCPId::print(std::ostream& os) const { printTyped(os, "CP_ID", peerIdName(subType())); }

// ---- DESCR

PayloadDescr::PayloadDescr(uint8_t subType, const std::string& text)
    : PayloadTypedBuf(DESCR, FLAG_OPTIONAL, subType, text) {}
// A decoded description starts with flags 0, whereas the sending constructor sets FLAG_OPTIONAL.
PayloadDescr::PayloadDescr(const IBuffer& body) : PayloadTypedBuf(DESCR, body) {}

bool PayloadDescr::getDescr(uint8_t& type, std::vector<uint8_t>& descr) const {
    type = subType();
    descr = data();
    return true;
}

void PayloadDescr::print(std::ostream& os) const {
    const char* name = subType() == VERSION_TEXT ? "VERSION" : subType() == URL ? "URL" : "Unknown";
    printTyped(os, "DESCR", name);
}

// ---- FINGERPRINT

PayloadFingerprint::PayloadFingerprint(const fingerprint_t& fingerprint)
    : PayloadTypedBuf(FINGERPRINT, 0, TRUNCATED_SHA256, fingerprint.data(), static_cast<unsigned>(fingerprint.size())) {}

// The digest has 32 bytes but the length passed on is that of fingerprint_t, 16, so the second
// half is not copied.
PayloadFingerprint::PayloadFingerprint(const std::array<uint8_t, 32>& digest)
    : PayloadTypedBuf(FINGERPRINT, 0, TRUNCATED_SHA256, digest.data(), static_cast<unsigned>(fingerprint_t().size())) {}

PayloadFingerprint::PayloadFingerprint(const IBuffer& body) : PayloadTypedBuf(FINGERPRINT, body) {}

// Hands out the bytes at whatever length they arrived; toFingerprint is the variant that checks
// sub-type and length.
bool PayloadFingerprint::getFingerprint(uint8_t& type, std::vector<uint8_t>& out) const {
    type = subType();
    out = data();
    return true;
}

std::optional<PayloadFingerprint::fingerprint_t> PayloadFingerprint::toFingerprint() const {
    fingerprint_t f;
    // Longer data is accepted and cut: 20 bytes give the first 16, while 15 bytes or another
    // sub-type give no value.
    if (subType() != TRUNCATED_SHA256 || data().size() < f.size()) return std::nullopt;
    std::copy_n(data().begin(), f.size(), f.begin());
    return f;
}

void PayloadFingerprint::print(std::ostream& os) const {
    printTyped(os, "FINGERPRINT", subType() == TRUNCATED_SHA256 ? "Truncated SHA256" : "Unknown");
}

}  // namespace telvo
