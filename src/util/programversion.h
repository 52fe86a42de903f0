#pragma once

// A version tagged with the kind of program it belongs to.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "util/version.h"

namespace telvo {

class ProgramVersion {
public:
    enum version_t : int32_t {
        UNKNOWN = 0,
        CLIENT_PEER = 1,   // "CP", this library
        SERVER_PEER = 2,   // "SP"
        CONTROLLER = 3,    // "CO", the basestation
        GATEWAY = 4,       // "GW", the fallback relay
        MICRO_DEVICE = 5,  // "UD"
    };

    // Kind 0 and the library's own version.
    ProgramVersion() : type_(UNKNOWN) {}
    ProgramVersion(version_t type, const Version& version) : type_(type), version_(version) {}

    version_t type() const { return type_; }
    const Version& version() const { return version_; }
    void setType(version_t type) { type_ = type; }
    void setVersion(const Version& version) { version_ = version; }

    // The kind's short name; any other value in signed decimal.
    std::string objectAsString() const;

private:
    version_t type_;
    Version version_;
};

// "CP-4.4.0+24823"
std::ostream& operator<<(std::ostream& os, const ProgramVersion& v);

}  // namespace telvo
