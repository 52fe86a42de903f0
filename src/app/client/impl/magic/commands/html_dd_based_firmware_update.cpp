/*
 * Finds the firmware and its version text inside a host's installed driver bundle and decides
 * whether that firmware is newer than what the device runs. The host yields a driver descriptor,
 * which names the subdirectory below the user data directory, and the file names are appended to
 * that. shouldInstall ends the chain: it reads the version through a cache in the object and
 * compares dotted numbers part by part. A version that cannot be found or compared leads to no
 * update.
 */
#include "app/client/impl/magic/commands/html_dd_based_firmware_update.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/filesystem.hpp>

#include "app/client/impl/utelvo/htmldd/html_device_driver_descriptor.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/util.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

// An optional sign, then decimal digits, nothing else, within the signed 32-bit range.
bool toInt32(const std::string& text, int32_t& value) {
    std::size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    // Refuses the empty string and a lone sign, since no digit would follow.
    if (digits >= text.size()) return false;
    for (std::size_t i = digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    // strtoll does not reset errno on success, so an older error would look like an overflow.
    // errno reveals values beyond long long; the range test below catches those that fit there but
    // not in 32 bits, such as 2147483648.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

}  // namespace

bool HtmlDdBasedFirmwareUpdate::firmwareSubdir(std::string& out) {
    // Only the host part of the URL names the bundle; the scheme is a placeholder.
    auto descriptor = HtmlDeviceDriverDescriptor::createForUrl("firmware://" + host_, "");
    if (!descriptor) return false;
    std::string base;
    CommonEnvironment* env = Environment::accessInstance(false);
    if (env == nullptr || !env->getTelvoUserDataDir(base, Configuration::instance->dataDir(false))) return false;
    return descriptor->getFirmwareSubDirName(base, out);
}

bool HtmlDdBasedFirmwareUpdate::firmwareFilename(std::string& out) {
    std::string dir;
    if (!firmwareSubdir(dir)) return false;
    out = dir + "/firmware.bin";
    return true;
}

bool HtmlDdBasedFirmwareUpdate::versionFilename(std::string& out) {
    std::string dir;
    if (!firmwareSubdir(dir)) return false;
    out = dir + "/version.txt";
    return true;
}

bool HtmlDdBasedFirmwareUpdate::version(std::string& out) {
    // Only success is remembered: while the files are missing each call looks again, so the same
    // object can still pick up a bundle installed later.
    if (!versionKnown_) {
        std::string versionFile, firmwareFile;
        boost::system::error_code ec;
        // Both files must exist: a version text without firmware.bin beside it counts as unknown,
        // as there is nothing to install.
        if (versionFilename(versionFile) && firmwareFilename(firmwareFile) &&
            boost::filesystem::exists(versionFile, ec) && boost::filesystem::exists(firmwareFile, ec)) {
            std::ifstream in(versionFile, std::ios::binary);
            if (in) {
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                version_ = strip(text, " \t\r\n");
                versionKnown_ = true;
                TLOG_TRACE << "Got firmware version in html dd: " << printableExcerpt(version_, 64);
            }
        }
    }
    out = version_;
    return versionKnown_;
}

// Only lengthens: a vector that already has count components or more is left as it is.
void HtmlDdBasedFirmwareUpdate::resizeVersionTupple(std::vector<std::string>& components, std::size_t count) {
    while (components.size() < count) components.push_back("0");
}

int8_t HtmlDdBasedFirmwareUpdate::versionCmp(const std::string& a, const std::string& b, bool* comparable) {
    if (comparable != nullptr) *comparable = true;
    std::vector<std::string> left, right;
    tokenize(a, ".", left);
    tokenize(b, ".", right);
    const std::size_t n = std::max(left.size(), right.size());
    // The padding makes 1.2 equal to 1.2.0, and lets 1.2 against 1.2.1 be decided in the third
    // place, 0 against 1, as older.
    resizeVersionTupple(left, n);
    resizeVersionTupple(right, n);
    for (std::size_t i = 0; i < n; ++i) {
        int32_t x = 0, y = 0;
        // Components are checked only as far as the comparison gets: 2.x against 1.0 is decided by
        // the first pair, while 1.x against 1.0 is incomparable.
        if (!toInt32(left[i], x) || !toInt32(right[i], y)) {
            if (comparable != nullptr) *comparable = false;
            return 0;
        }
        // Compared as numbers, not as text, so 1.10 is newer than 1.9.
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool HtmlDdBasedFirmwareUpdate::shouldInstall(const std::string& runningVersion) {
    std::string available;
    const bool known = version(available);
    // Stays true when the version is unknown, because versionCmp is then not called; the warning
    // below thus appears only after a comparison that failed.
    bool comparable = true;
    if (known && versionCmp(available, runningVersion, &comparable) > 0) {
        TLOG_INFO << "New firmware " << printableExcerpt(available, 64) << " available (newer than "
                  << printableExcerpt(runningVersion, 64) << ")";
        return true;
    }
    if (!comparable) {
        TLOG_WARN << "Firmware versions " << printableExcerpt(available, 64) << " and "
                  << printableExcerpt(runningVersion, 64) << " cannot be compared";
    }
    TLOG_TRACE << "Available firmware " << printableExcerpt(available, 64) << " is not newer than current version "
               << printableExcerpt(runningVersion, 64);
    return false;
}

}  // namespace telvo
