/*
 * Supplies a skin bundle's directory, archive path and source URL, and remembers when each bundle
 * was last installed in this process. The paths all start from getBundleSubDir, so a rejected skin
 * name also fails the archive path, the installed check and the history. The history keys its
 * stamps by that same method with an empty base; a caller asks shouldInstall first and calls
 * updateTimeStamp once the installation has succeeded.
 */
#include "app/client/impl/guirep/bundle_descriptor.h"

#include <chrono>
#include <filesystem>

#include "base/configuration.h"
#include "base/log.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {
int64_t systemNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

int64_t (*BundleInstallHistory::now)() = systemNow;

PluginSkinDescriptor::PluginSkinDescriptor(const std::string& skinName, const std::string& downloadUrl)
    : skinName_(skinName), downloadUrl_(downloadUrl) {}

bool PluginSkinDescriptor::getDownloadHost(std::string& host) { return HttpUtils::extractHostFromUrl(downloadUrl_, host); }

bool PluginSkinDescriptor::createDownloadUrl(std::string& url) {
    url = downloadUrl_;
    return true;
}

bool PluginSkinDescriptor::createDownloadUrlNoOverride(std::string& url) { return createDownloadUrl(url); }

bool PluginSkinDescriptor::getBundleSubDir(const std::string& baseDir, std::string& out) {
    // The name becomes a directory: only a plain name, and the result must stay under skins/.
    if (!HttpUtils::isSafeHostName(skinName_)) return false;
    out = baseDir + "/skins" + "/" + skinName_;
    return true;
}

bool PluginSkinDescriptor::getBundleFilename(const std::string& baseDir, std::string& out) {
    if (!getBundleSubDir(baseDir, out)) return false;
    out += "/skin.zip";
    return true;
}

bool PluginSkinDescriptor::isInstalled(const std::string& baseDir) {
    std::string dir;
    if (!getBundleSubDir(baseDir, dir)) return false;
    const std::string marker = dir + "/" + "templates/version.tpt";
    std::error_code ec;
    // The error_code overload keeps a missing directory from throwing. The link itself is
    // examined, not its target, so a dangling link counts as installed.
    const bool installed = std::filesystem::exists(std::filesystem::symlink_status(marker, ec));
    TLOG(LogMask::user3) << "PluginSkinDescriptor::isInstalled(" << marker << ") returns " << (installed ? 1 : 0);
    return installed;
}

// There is no separate flag: the URL's scheme alone decides, so setOverride with an http URL
// leaves this false.
bool PluginSkinDescriptor::hasOverride() { return downloadUrl_.compare(0, 7, "file://") == 0; }

void PluginSkinDescriptor::setOverride(const std::string& url) { downloadUrl_ = url; }

bool BundleInstallHistory::shouldInstall(const std::shared_ptr<BundleDescriptor>& descriptor) {
    std::string key;
    if (!descriptor->getBundleSubDir("", key)) return false;
    const int64_t timeout = Configuration::instance->htmlDeviceDriverCacheTimeout(false);
    const int64_t at = now();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stamps_.find(key);
    if (it == stamps_.end()) return true;
    // The comparison is strict: with a timeout of 60 and a stamp of 100, time 160 still answers
    // false and 161 answers true.
    return at - it->second > timeout;
}

bool BundleInstallHistory::updateTimeStamp(const std::shared_ptr<BundleDescriptor>& descriptor) {
    std::string key;
    if (!descriptor->getBundleSubDir("", key)) return false;
    const int64_t at = now();
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_[key] = at;
    return true;
}

void BundleInstallHistory::clearForTest() {
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_.clear();
}

}  // namespace telvo
