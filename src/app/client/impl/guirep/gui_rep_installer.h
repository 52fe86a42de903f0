#pragma once

// Installs a bundle: decides whether to do it now, gets the archive (a local "file://" source or
// an HTTP download) and unpacks it unless exactly the same archive (by MD5) is already unpacked.

#include <cstdint>
#include <memory>
#include <string>

namespace telvo {

class BundleDescriptor;
class GuiRepUrlStrategy;
class GuiRepRetrieverImpl;

class GuiRepInstaller {
public:
    // True when installed or skipped by policy; false (with code and text) when it failed.
    bool install(const std::string& baseDir, std::shared_ptr<BundleDescriptor> descriptor, int& errorCode,
                 std::string& errorText, bool& installed, bool ignorePolicy);
    bool installWithFallback(const std::string& baseDir, std::shared_ptr<BundleDescriptor> descriptor,
                             const std::string& fallbackUrl, int& errorCode, std::string& errorText, bool& installed,
                             bool ignorePolicy);
};

class GuiRepRetriever {
public:
    explicit GuiRepRetriever(std::shared_ptr<GuiRepUrlStrategy> strategy);
    ~GuiRepRetriever();
    bool installGuiRep(std::shared_ptr<BundleDescriptor> descriptor, const std::string& baseDir, int& errorCode,
                       std::string& errorText, bool& installed);

    static bool isFileUrl(const std::string& url);
    static bool extractFileNameFromFileUrl(std::string& path, const std::string& url);
    static bool md5(const std::string& path, std::string& digest);
    static bool readCachedChecksum(const std::string& path, std::string& out);
    static void writeCachedChecksum(const std::string& path, const std::string& digest);
    static bool unzipHtmlDd(const std::string& archive, const std::string& bundleDir, int& errorCode,
                            std::string& errorText);

private:
    std::unique_ptr<GuiRepRetrieverImpl> impl_;
};

// Last-write time in seconds since 1970 (UTC); 0 when absent or unreadable.
int64_t getModificationTime(const std::string& path);

}  // namespace telvo
