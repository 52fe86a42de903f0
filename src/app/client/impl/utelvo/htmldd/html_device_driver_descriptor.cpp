#include "app/client/impl/utelvo/htmldd/html_device_driver_descriptor.h"

#include <filesystem>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/event.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/url_redact.h"
#include "util/version.h"

TELVO_LOG_MODULE(APP);

namespace telvo {

namespace {

namespace fs = std::filesystem;

const char kHtmlDdDir[] = "/html_dd";
const char kArchiveName[] = "/html_device_driver.zip";
const char kTelvoDir[] = "/telvo";
const char kStaticDir[] = "/static";
const char kFirmwareDir[] = "/firmware";
const char kModelFile[] = "utelvo_queries.xml";
const char kManifestFile[] = "manifest.json";

// Query values go into the URL as they are ('&' and '=' included, as the servers expect), but
// a byte that cannot stand in a URL at all (a blank, a control character, '#', non-ASCII) would
// make the transfer library refuse the whole URL: those are percent-encoded.
std::string queryValue(const std::string& value) {
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '#' || c == '%' || c == '"' || c == '<' || c == '>' ||
            c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
            out += HttpUtils::encodeCharacter(byte);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<HtmlDeviceDriverDescriptor> HtmlDeviceDriverDescriptor::createForUrlWithOverride(
    const std::string& deviceUrl, const std::string& hwVersion, const std::string& overrideUrl) {
    std::string language;
    std::string userAgent;
    if (CommonEnvironment* env = Environment::accessInstance(false)) {
        language = env->getLanguageSetting();
        userAgent = env->getUserAgent();
    }
    return std::make_shared<HtmlDeviceDriverDescriptor>(deviceUrl, language, userAgent, hwVersion, overrideUrl);
}

std::shared_ptr<HtmlDeviceDriverDescriptor> HtmlDeviceDriverDescriptor::createForUrl(const std::string& deviceUrl,
                                                                                      const std::string& hwVersion) {
    return createForUrlWithOverride(deviceUrl, hwVersion, std::string());
}

HtmlDeviceDriverDescriptor::HtmlDeviceDriverDescriptor(const std::string& deviceUrl, const std::string& language,
                                                       const std::string& userAgent, const std::string& hwVersion,
                                                       const std::string& overrideUrl)
    : deviceUrl_(deviceUrl), language_(language), userAgent_(userAgent), hwVersion_(hwVersion), overrideUrl_(overrideUrl) {
    removeInvalidOverride();
    if (!overrideUrl_.empty()) {
        TLOG_TRACE << "Created html dd descriptor (" << static_cast<const void*>(this) << ") with override '"
                   << redactUrl(overrideUrl_) << "'";
    } else {
        TLOG_TRACE << "Created html dd descriptor (" << static_cast<const void*>(this) << ") with no override";
    }
}

void HtmlDeviceDriverDescriptor::removeInvalidOverride() {
    if (overrideUrl_.empty()) return;
    const std::string::size_type colon = overrideUrl_.find(':');
    const std::string scheme = colon == std::string::npos ? std::string() : overrideUrl_.substr(0, colon);
    // The override comes from the device: a "file" location would let any device make the
    // library unpack any zip file on this machine. Local bundles are only ever the built-in
    // default, which the installer sets through setOverride.
    if (scheme != "http" && scheme != "https") {
        TLOG_TRACE << "Ignoring invalid override URL '" << redactUrl(overrideUrl_) << "' received from device";
        overrideUrl_.clear();
    }
}

bool HtmlDeviceDriverDescriptor::getDownloadHost(std::string& host) {
    std::string found;
    if (!HttpUtils::extractHostFromUrl(deviceUrl_, found) || found.empty()) return false;
    host = found;
    return true;
}

std::string HtmlDeviceDriverDescriptor::createDefaultBase(const std::string& host) {
    return "http://" + host + "/html_dd";
}

std::string HtmlDeviceDriverDescriptor::createHttpUrl(const std::string& base) const {
    return base + "?lang=" + queryValue(language_) + "&userAgent=" + queryValue(userAgent_) +
           "&clientVersion=" + queryValue(libraryVersion().versionString()) + "&hwVersion=" + queryValue(hwVersion_);
}

bool HtmlDeviceDriverDescriptor::createDownloadUrl(std::string& url) {
    const void* self = static_cast<const void*>(this);
    if (hasOverride() && hasFileOverride()) {
        url = overrideUrl_;
        TLOG(LogMask::user1) << "HtmlDDD " << self << " created download url based on file override: '" << url << "'";
        return true;
    }
    std::string base;
    if (hasOverride()) {
        base = overrideUrl_;
        TLOG(LogMask::user1) << "HtmlDDD " << self << " created url (base part) based on device override: '"
                             << redactUrl(base) << "'";
    } else {
        std::string host;
        if (!getDownloadHost(host)) return false;
        base = createDefaultBase(host);
    }
    url = createHttpUrl(base);
    TLOG(LogMask::user1) << "HtmlDDD " << self << " created download url: '" << redactUrl(url) << "'";
    return true;
}

bool HtmlDeviceDriverDescriptor::createDownloadUrlNoOverride(std::string& url) {
    std::string host;
    if (!getDownloadHost(host)) return false;
    url = createHttpUrl(createDefaultBase(host));
    TLOG(LogMask::user1) << "Created download url based on host only (no override): '" << redactUrl(url) << "'";
    return true;
}

bool HtmlDeviceDriverDescriptor::getBundleSubDir(const std::string& baseDir, std::string& out) {
    std::string host = Configuration::instance->forceGuiRepHost(false);
    if (host != Configuration::instance->forceGuiRepHost(true)) {
        TLOG_INFO << "Forcing download host to " << host;
    } else if (!getDownloadHost(host)) {
        TLOG_ERROR << "Malformed URL: " << redactUrl(deviceUrl_);
        return false;
    }
    // The host becomes a directory name: only a plain host name, so that the bundle stays
    // inside html_dd whatever the URL or the configuration holds.
    if (!HttpUtils::isSafeHostName(host)) {
        TLOG_ERROR << "Refusing html dd directory for host '" << host << "': not a plain host name";
        return false;
    }
    out = baseDir + kHtmlDdDir + "/" + host;
    return true;
}

bool HtmlDeviceDriverDescriptor::getBundleFilename(const std::string& baseDir, std::string& out) {
    std::string dir;
    if (!getBundleSubDir(baseDir, dir)) return false;
    out = dir + kArchiveName;
    return true;
}

bool HtmlDeviceDriverDescriptor::getTelvoSubDirName(const std::string& baseDir, std::string& out) {
    std::string dir;
    if (!getBundleSubDir(baseDir, dir)) return false;
    out = dir + kTelvoDir;
    return true;
}

bool HtmlDeviceDriverDescriptor::getStaticSubDirName(const std::string& baseDir, std::string& out) {
    std::string dir;
    if (!getBundleSubDir(baseDir, dir)) return false;
    out = dir + kStaticDir;
    return true;
}

bool HtmlDeviceDriverDescriptor::getFirmwareSubDirName(const std::string& baseDir, std::string& out) {
    std::string dir;
    if (!getBundleSubDir(baseDir, dir)) return false;
    out = dir + kFirmwareDir;
    return true;
}

bool HtmlDeviceDriverDescriptor::getModelFileName(const std::string& baseDir, std::string& out) {
    std::string dir;
    if (!getTelvoSubDirName(baseDir, dir)) return false;
    out = dir + "/" + kModelFile;
    return true;
}

bool HtmlDeviceDriverDescriptor::getManifestFileName(const std::string& baseDir, std::string& out, int& errorCode) {
    std::string dir;
    if (!getBundleSubDir(baseDir, dir)) {
        errorCode = Event::GUIREP_BAD_STRUCTURE;
        return false;
    }
    out = dir + "/" + kManifestFile;
    return true;
}

bool HtmlDeviceDriverDescriptor::isInstalled(const std::string& baseDir) {
    std::string telvoDir;
    std::string model;
    if (!getTelvoSubDirName(baseDir, telvoDir) || !getModelFileName(baseDir, model)) return false;
    std::error_code ec;
    return fs::is_directory(telvoDir, ec) && fs::exists(fs::symlink_status(model, ec));
}

bool HtmlDeviceDriverDescriptor::hasOverride() { return !overrideUrl_.empty(); }

bool HtmlDeviceDriverDescriptor::hasFileOverride() const { return overrideUrl_.compare(0, 7, "file://") == 0; }

void HtmlDeviceDriverDescriptor::setOverride(const std::string& url) { overrideUrl_ = url; }

bool HtmlDeviceDriverDescriptor::userConfiguredSkip() {
    return Configuration::instance->deviceDriverInstallation(false) == "never";
}

bool HtmlDeviceDriverDescriptor::changed(const HtmlDeviceDriverDescriptor& other) const {
    return other.hwVersion_ != hwVersion_ || other.overrideUrl_ != overrideUrl_;
}

}  // namespace telvo
