#pragma once

#include <string>

#include "base/environment_unix.h"

namespace telvo {

// The Linux environment: no platform string, the kernel's name and release as OS string.
class LinuxEnvironment : public UnixEnvironment {
public:
    std::string getPlatformString() override { return std::string(); }
    std::string getOsString() override;
    std::string getDynLibPath() override;
};

}  // namespace telvo
