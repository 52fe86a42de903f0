#pragma once

#include <string>

#include "base/environment_unix.h"

namespace telvo {

// The macOS environment: platform string "Mac", no OS string.
class MacEnvironment : public UnixEnvironment {
public:
    std::string getPlatformString() override { return "Mac"; }
    std::string getOsString() override { return std::string(); }
    std::string getDynLibPath() override;
};

}  // namespace telvo
