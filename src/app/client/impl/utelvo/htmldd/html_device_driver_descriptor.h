#pragma once

// Which HTML device driver bundle a device URL needs: where it is downloaded from, where it is
// installed (<base>/html_dd/<host>) and which files of the installed bundle the rest of the
// library reads. The installer and retriever of guirep work through the BundleDescriptor slots.

#include <memory>
#include <string>

#include "app/client/impl/guirep/bundle_descriptor.h"

namespace telvo {

class HtmlDeviceDriverDescriptor : public BundleDescriptor {
public:
    static std::shared_ptr<HtmlDeviceDriverDescriptor> createForUrlWithOverride(const std::string& deviceUrl,
                                                                                 const std::string& hwVersion,
                                                                                 const std::string& overrideUrl);
    static std::shared_ptr<HtmlDeviceDriverDescriptor> createForUrl(const std::string& deviceUrl,
                                                                     const std::string& hwVersion);

    HtmlDeviceDriverDescriptor() = default;
    // `overrideUrl` is what the device announced: only an http or https location is kept.
    HtmlDeviceDriverDescriptor(const std::string& deviceUrl, const std::string& language, const std::string& userAgent,
                               const std::string& hwVersion, const std::string& overrideUrl);

    bool getDownloadHost(std::string& host) override;
    bool createDownloadUrl(std::string& url) override;
    bool createDownloadUrlNoOverride(std::string& url) override;
    // Every path operation answers false, out untouched, when the host cannot name a directory
    // (no host, or one that is not a plain host name).
    bool getBundleSubDir(const std::string& baseDir, std::string& out) override;
    bool getBundleFilename(const std::string& baseDir, std::string& out) override;
    bool isInstalled(const std::string& baseDir) override;
    bool hasOverride() override;
    // Unchecked: the installer points a descriptor at the built-in default bundle with it.
    void setOverride(const std::string& url) override;
    bool shouldInstall() override { return true; }
    void markAsInstalled() override {}
    bool userConfiguredSkip() override;

    std::string deviceUrl() const { return deviceUrl_; }
    std::string language() const { return language_; }
    std::string userAgent() const { return userAgent_; }
    std::string htmlddUrlOverride() const { return overrideUrl_; }
    std::string hwVersion() const { return hwVersion_; }

    bool hasFileOverride() const;
    bool getTelvoSubDirName(const std::string& baseDir, std::string& out);
    bool getStaticSubDirName(const std::string& baseDir, std::string& out);
    bool getFirmwareSubDirName(const std::string& baseDir, std::string& out);
    bool getModelFileName(const std::string& baseDir, std::string& out);
    bool getManifestFileName(const std::string& baseDir, std::string& out, int& errorCode);

    static std::string createDefaultBase(const std::string& host);
    // base + "?lang=..&userAgent=..&clientVersion=..&hwVersion=.."
    std::string createHttpUrl(const std::string& base) const;

    // True when the other descriptor's hardware version or override differs.
    bool changed(const HtmlDeviceDriverDescriptor& other) const;

private:
    void removeInvalidOverride();

    std::string deviceUrl_;
    std::string language_;
    std::string userAgent_;
    std::string hwVersion_;
    std::string overrideUrl_;
};

}  // namespace telvo
