#pragma once

// The semantic version of a program and the library's own version.

#include <cstdint>
#include <iosfwd>
#include <string>

#include <boost/optional.hpp>

namespace telvo {

// The library's own version, fixed when the library is built.
unsigned versionMajor();
unsigned versionMinor();
unsigned versionPatch();
std::string versionPrerelease();
std::string versionBuild();
const char* versionDesc();

// What the version parser fills; turned into a Version field by field.
struct VersionParsed {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    boost::optional<std::string> prerelease;
    boost::optional<std::string> build;
};

class Version {
public:
    // The library's own version (4.4.0+24823 in this build).
    Version();
    Version(uint32_t majorNumber, uint32_t minorNumber, uint32_t patchNumber,
            boost::optional<std::string> prerelease, boost::optional<std::string> build);
    // Takes prerelease and build from a tail such as "-rc.1+7"; text after the match is ignored.
    Version(uint32_t majorNumber, uint32_t minorNumber, uint32_t patchNumber, const std::string& tail);

    // major.minor.patch[-prerelease][+build]
    std::string versionString() const;
    // "-prerelease" and "+build" where present; empty when neither is.
    std::string prereleaseAndBuildInfo() const;

    // Matches from the first character without skipping blanks; trailing text is ignored.
    static boost::optional<Version> parseSemVer(const std::string& text);

    // Not named major()/minor(): the C library defines macros of those names.
    uint32_t getMajor() const { return major_; }
    uint32_t getMinor() const { return minor_; }
    uint32_t getPatch() const { return patch_; }
    const boost::optional<std::string>& getPrerelease() const { return prerelease_; }
    const boost::optional<std::string>& getBuild() const { return build_; }

    // Compares major, minor and patch only (what an upgrade check looks at).
    bool sameRelease(const Version& other) const;
    bool olderReleaseThan(const Version& other) const;

    bool operator==(const Version& other) const;
    bool operator!=(const Version& other) const { return !(*this == other); }

private:
    uint32_t major_;
    uint32_t minor_;
    uint32_t patch_;
    boost::optional<std::string> prerelease_;
    boost::optional<std::string> build_;
};

std::ostream& operator<<(std::ostream& os, const Version& v);

// The library's own version as a value (same as a default-constructed Version).
Version libraryVersion();

}  // namespace telvo
