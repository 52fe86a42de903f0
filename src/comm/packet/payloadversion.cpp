#include "comm/packet/payloadversion.h"

#include <ostream>

#include "base/log.h"
#include "util/buffer.h"
#include "util/programversion.h"

TELVO_LOG_MODULE(PROTOCOL);

namespace telvo {

namespace {
// Program type, major, minor and patch.
constexpr unsigned FIXED_BODY = 2 + 4 + 4 + 4;
}  // namespace

PayloadVersion::PayloadVersion(const ProgramVersion& version)
    : Payload(VERSION, FLAG_OPTIONAL, HEADER_LENGTH, ENCODABLE), version_(new ProgramVersion(version)) {
    setLength(HEADER_LENGTH + FIXED_BODY +
              static_cast<unsigned>(version_->version().prereleaseAndBuildInfo().size()));
    if (length() > MAX_LENGTH) setState(CREATED);
}

PayloadVersion::PayloadVersion(const IBuffer& body)
    : Payload(VERSION, FLAG_OPTIONAL, HEADER_LENGTH, DECODE_ERROR), version_(new ProgramVersion()) {
    uint16_t type = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    std::string tail;
    if (!body.read(type) || !body.read(major) || !body.read(minor)) {
        TLOG(LogMask::user1) << "Can't read Version";
        return;
    }
    if (body.read(patch)) body.readRestAsString(tail);
    *version_ = ProgramVersion(static_cast<ProgramVersion::version_t>(type), Version(major, minor, patch, tail));
    setState(DECODED);
}

PayloadVersion::~PayloadVersion() = default;

bool PayloadVersion::encode(OBuffer& out) {
    uint8_t* const begin = out.getPos();
    const Version& v = version_->version();
    if (encodeHeader(out) && out.write(static_cast<uint16_t>(version_->type())) && out.write(v.getMajor()) &&
        out.write(v.getMinor()) && out.write(v.getPatch()) && out.write(v.prereleaseAndBuildInfo()))
        return true;
    out.goBack(begin);
    return false;
}

bool PayloadVersion::getVersion(ProgramVersion& version) const {
    version = *version_;
    return true;
}

void PayloadVersion::print(std::ostream& os) const {
    printHeader(os, "VERSION");
    os << "Version      : " << *version_ << "\n";
}

}  // namespace telvo
