/*
 * Supplies the library's own version numbers and the Version value built from them or from text.
 * Text enters through parseSemVer or the tail constructor, and both leave what follows the patch
 * number to parseTail, so they split it alike. It leaves through operator<<, which versionString
 * also uses, so the format is set in one place. Comparison is either by release numbers alone or
 * by the labels too.
 */
#include "util/version.h"

#include <ostream>
#include <sstream>
#include <tuple>

#include <boost/spirit/include/qi.hpp>

// The build number is stamped by the release build; local builds carry the release's number.
#ifndef TELVO_BUILD_NUMBER
#define TELVO_BUILD_NUMBER "24823"
#endif

namespace telvo {

unsigned versionMajor() {
    return 4;
}

unsigned versionMinor() {
    return 4;
}

unsigned versionPatch() {
    return 0;
}

std::string versionPrerelease() {
    return std::string();
}

std::string versionBuild() {
    // The macro must expand to a quoted string, so a build that defines it has to pass the quotes
    // along.
    return TELVO_BUILD_NUMBER;
}

const char* versionDesc() {
    return "Telvo";
}

namespace {

namespace qi = boost::spirit::qi;

using Iterator = std::string::const_iterator;

// "-" prerelease, then "+" build; each part matches whole or leaves the position where it was.
void parseTail(Iterator& it, Iterator end, VersionParsed& out) {
    // One or more of [A-Za-z0-9-.]; a rule, since a bare parser expression would keep references
    // to temporaries.
    static const qi::rule<Iterator, std::string()> identifier =
        +(qi::char_("a-zA-Z0-9") | qi::char_('-') | qi::char_('.'));
    // Order matters: '-' is also legal inside an identifier, so "+7-rc" gives no prerelease and
    // the build "7-rc". In "-rc.1+7" the '+' ends the first identifier.
    qi::parse(it, end, -(qi::lit('-') >> identifier), out.prerelease);
    // After "-+7" the position still stands at '-', so this finds no build either.
    qi::parse(it, end, -(qi::lit('+') >> identifier), out.build);
}

Version fromParsed(const VersionParsed& p) {
    return Version(p.major, p.minor, p.patch, p.prerelease, p.build);
}


}  // namespace

Version::Version()
    : major_(versionMajor()), minor_(versionMinor()), patch_(versionPatch()) {
    const std::string prerelease = versionPrerelease();
    const std::string build = versionBuild();
    // An empty label stays unset: a set but empty one would print as a bare "-" and compare
    // unequal to an unset one.
    if (!prerelease.empty()) prerelease_ = prerelease;
    if (!build.empty()) build_ = build;
}

Version::Version(uint32_t majorNumber, uint32_t minorNumber, uint32_t patchNumber,
                 boost::optional<std::string> prerelease, boost::optional<std::string> build)
    : major_(majorNumber),
      minor_(minorNumber),
      patch_(patchNumber),
      prerelease_(std::move(prerelease)),
      build_(std::move(build)) {}

Version::Version(uint32_t majorNumber, uint32_t minorNumber, uint32_t patchNumber,
                 const std::string& tail)
    : major_(majorNumber), minor_(minorNumber), patch_(patchNumber) {
    VersionParsed parsed;
    Iterator it = tail.begin();
    parseTail(it, tail.end(), parsed);
    prerelease_ = std::move(parsed.prerelease);
    build_ = std::move(parsed.build);
}

std::string Version::versionString() const {
    std::ostringstream os;
    // A fresh stream keeps a caller's flags, such as std::hex, out of the numbers.
    os << *this;
    return os.str();
}

std::string Version::prereleaseAndBuildInfo() const {
    std::string out;
    if (prerelease_) out += "-" + *prerelease_;
    if (build_) out += "+" + *build_;
    return out;
}

boost::optional<Version> Version::parseSemVer(const std::string& text) {
    // Unsigned 32-bit decimals: a value that does not fit fails the parse.
    const qi::uint_parser<uint32_t, 10, 1, -1> number;
    VersionParsed parsed;
    Iterator it = text.begin();
    if (!qi::parse(it, text.end(), number >> '.' >> number >> '.' >> number, parsed.major,
                   parsed.minor, parsed.patch)) {
        return boost::none;
    }
    parseTail(it, text.end(), parsed);
    return fromParsed(parsed);
}

bool Version::sameRelease(const Version& other) const {
    return std::tie(major_, minor_, patch_) == std::tie(other.major_, other.minor_, other.patch_);
}

bool Version::olderReleaseThan(const Version& other) const {
    // Compares as numbers from the left, so 4.9.9 is older than 4.10.0; 4.4.0-rc.1 is not older
    // than 4.4.0.
    return std::tie(major_, minor_, patch_) < std::tie(other.major_, other.minor_, other.patch_);
}

bool Version::operator==(const Version& other) const {
    return sameRelease(other) && prerelease_ == other.prerelease_ && build_ == other.build_;
}

std::ostream& operator<<(std::ostream& os, const Version& v) {
    return os << v.getMajor() << '.' << v.getMinor() << '.' << v.getPatch()
              << v.prereleaseAndBuildInfo();
}

Version libraryVersion() {
    return Version();
}

}  // namespace telvo
