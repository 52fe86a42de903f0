#pragma once

// The firmware file and its version in a host's installed device-driver bundle
// (<bundle>/firmware/firmware.bin and version.txt), and the comparison of dotted versions.

#include <cstdint>
#include <string>
#include <vector>

namespace telvo {

class HtmlDdBasedFirmwareUpdate {
public:
    explicit HtmlDdBasedFirmwareUpdate(const std::string& host) : host_(host) {}

    bool firmwareSubdir(std::string& out);
    bool firmwareFilename(std::string& out);
    bool versionFilename(std::string& out);
    // The bundle's firmware version (read once); false when it is not known.
    bool version(std::string& out);
    // 1 when a is newer than b, -1 when older, 0 when equal. A component that is not a signed
    // 32-bit decimal number makes the versions incomparable: 0, and *comparable false.
    static int8_t versionCmp(const std::string& a, const std::string& b, bool* comparable = nullptr);
    static void resizeVersionTupple(std::vector<std::string>& components, std::size_t count);
    // True when the bundle's firmware is known and newer than the running version.
    bool shouldInstall(const std::string& runningVersion);

private:
    std::string host_;
    std::string version_;
    bool versionKnown_ = false;
};

}  // namespace telvo
