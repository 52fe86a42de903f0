#pragma once

// A bundle: a zip archive of presentation files (templates, images, static files) fetched and
// unpacked into a directory under the user data directory. The installer asks the descriptor
// everything that differs between kinds of bundle.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/singleton.h"

namespace telvo {

class BundleDescriptor {
public:
    virtual ~BundleDescriptor() = default;
    virtual bool getDownloadHost(std::string& host) = 0;
    virtual bool createDownloadUrl(std::string& url) = 0;
    virtual bool createDownloadUrlNoOverride(std::string& url) = 0;
    virtual bool getBundleSubDir(const std::string& baseDir, std::string& out) = 0;
    virtual bool getBundleFilename(const std::string& baseDir, std::string& out) = 0;
    virtual bool isInstalled(const std::string& baseDir) = 0;
    virtual bool hasOverride() = 0;
    virtual void setOverride(const std::string& url) = 0;
    virtual bool shouldInstall() = 0;
    virtual void markAsInstalled() = 0;
    virtual bool userConfiguredSkip() = 0;
};

// The skin named `skinName`, unpacked into <base>/skins/<skinName>. Only plain names (letters,
// digits, '-' and '.', not "." or "..") name a directory; any other name has none, so nothing
// is ever installed for it.
class PluginSkinDescriptor : public BundleDescriptor {
public:
    PluginSkinDescriptor(const std::string& skinName, const std::string& downloadUrl);
    bool getDownloadHost(std::string& host) override;
    bool createDownloadUrl(std::string& url) override;
    bool createDownloadUrlNoOverride(std::string& url) override;
    bool getBundleSubDir(const std::string& baseDir, std::string& out) override;
    bool getBundleFilename(const std::string& baseDir, std::string& out) override;
    bool isInstalled(const std::string& baseDir) override;
    bool hasOverride() override;
    void setOverride(const std::string& url) override;
    bool shouldInstall() override { return !installed_; }
    void markAsInstalled() override { installed_ = true; }
    bool userConfiguredSkip() override { return false; }

private:
    std::string skinName_;
    std::string downloadUrl_;
    bool installed_ = false;
};

// When each bundle was last installed in this process, so a bundle is fetched at most once per
// htmlDeviceDriverCacheTimeout seconds.
class BundleInstallHistory : public Singleton<BundleInstallHistory> {
public:
    bool shouldInstall(const std::shared_ptr<BundleDescriptor>& descriptor);
    bool updateTimeStamp(const std::shared_ptr<BundleDescriptor>& descriptor);
    void clearForTest();

    // Whole seconds of the system clock; replaceable for tests.
    static int64_t (*now)();

private:
    std::mutex mutex_;
    std::map<std::string, int64_t> stamps_;
};

class GuiRepUrlStrategy {
public:
    virtual ~GuiRepUrlStrategy() = default;
    virtual bool createGuiRepUrl(std::string& url, const std::shared_ptr<BundleDescriptor>& descriptor) {
        return descriptor->createDownloadUrl(url);
    }
};

}  // namespace telvo
