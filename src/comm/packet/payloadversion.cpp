/*
 * Builds the version payload from a ProgramVersion or from a received body, and writes it out
 * again. The body is a 2-byte type, three 4-byte numbers and a free text that runs to the end.
 * encode() and print() take the numbers from version_ but the text from tail_, so the two must
 * stay in step.
 */
#include "comm/packet/payloadversion.h"

#include <ostream>

#include "base/log.h"
#include "comm/packet/payload_dump.h"
#include "util/buffer.h"
#include "util/programversion.h"

TELVO_LOG_MODULE(PROTOCOL);

namespace telvo {

namespace {
// Program type, major, minor and patch.
constexpr unsigned FIXED_BODY = 2 + 4 + 4 + 4;

// A "-" prerelease up to the first "+", then a "+" build up to the end; any byte is kept, so the
// version gives back exactly the received text whenever that text starts with one of the two.
Version fromTail(uint32_t major, uint32_t minor, uint32_t patch, const std::string& tail) {
    boost::optional<std::string> prerelease;
    boost::optional<std::string> build;
    std::size_t plus = std::string::npos;
    if (!tail.empty() && tail[0] == '-') {
        // For "-rc.1+b7" plus is 5, which gives prerelease "rc.1" and build "b7". A lone "-" gives
        // an empty prerelease, which is not the same as none.
        plus = tail.find('+', 1);
        prerelease = tail.substr(1, plus == std::string::npos ? std::string::npos : plus - 1);
    } else if (!tail.empty() && tail[0] == '+') {
        plus = 0;
    }
    if (plus != std::string::npos) build = tail.substr(plus + 1);
    return Version(major, minor, patch, prerelease, build);
}

}  // namespace

PayloadVersion::PayloadVersion(const ProgramVersion& version)
    : Payload(VERSION, FLAG_OPTIONAL, HEADER_LENGTH, ENCODABLE),
      version_(new ProgramVersion(version)),
      tail_(version.version().prereleaseAndBuildInfo()) {
    setLength(HEADER_LENGTH + FIXED_BODY + static_cast<unsigned>(tail_.size()));
    // length() counts the header and the text, so this test must follow setLength(); a text too
    // long takes the payload out of ENCODABLE.
    if (length() > MAX_LENGTH) setState(CREATED);
}

PayloadVersion::PayloadVersion(const IBuffer& body)
    : Payload(VERSION, FLAG_OPTIONAL, HEADER_LENGTH, DECODE_ERROR), version_(new ProgramVersion()) {
    uint16_t type = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    if (!body.read(type) || !body.read(major) || !body.read(minor)) {
        TLOG(LogMask::user1) << "Can't read Version";
        return;
    }
    // The patch number may be missing: a body that ends after minor still decodes, with an empty
    // text.
    if (body.read(patch)) body.readRestAsString(tail_);
    *version_ = ProgramVersion(static_cast<ProgramVersion::version_t>(type), fromTail(major, minor, patch, tail_));
    setState(DECODED);
}

PayloadVersion::~PayloadVersion() = default;

bool PayloadVersion::encode(OBuffer& out) {
    uint8_t* const begin = out.getPos();
    const Version& v = version_->version();
    if (encodeHeader(out) && out.write(static_cast<uint16_t>(version_->type())) && out.write(v.getMajor()) &&
        out.write(v.getMinor()) && out.write(v.getPatch()) && out.write(tail_))
        return true;
    // A write that fails midway can follow fields already written, so the position returns to
    // where the payload began.
    out.goBack(begin);
    return false;
}

bool PayloadVersion::getVersion(ProgramVersion& version) const {
    version = *version_;
    return true;
}

void PayloadVersion::print(std::ostream& os) const {
    printHeader(os, "VERSION");
    const Version& v = version_->version();
    os << "Version      : " << version_->objectAsString() << '-' << v.getMajor() << '.' << v.getMinor() << '.'
       << v.getPatch();
    printEscaped(os, tail_);
    os << "\n";
}

}  // namespace telvo
