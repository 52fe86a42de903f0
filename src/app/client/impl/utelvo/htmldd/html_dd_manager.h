#pragma once

// A session's HTML device drivers: one loaded driver per device host, installed on first use
// (download from the device, or the built-in default bundle), and a refresher thread that checks
// every driver in use for a newer bundle and swaps in a freshly loaded one.
//
//   std::shared_ptr<HtmlDeviceDriver> driver = session->htmlDDManager()->getHtmlDeviceDriver(url, code, text);

#include <memory>
#include <string>

namespace telvo {

class HtmlDeviceDriver;
class HtmlDeviceDriverDescriptor;
class HtmlDDManagerImpl;
class SessionInterface;

class HtmlDDManager {
public:
    // Holds the session weakly. Starts the refresher unless deviceDriverInstallation is
    // "never" or "force-default".
    HtmlDDManager(const char* name, const std::shared_ptr<SessionInterface>& session);
    // Stops and joins the refresher.
    ~HtmlDDManager();
    HtmlDDManager(const HtmlDDManager&) = delete;
    HtmlDDManager& operator=(const HtmlDDManager&) = delete;

    // The driver for the URL's host, or empty with `errorCode` (and, for manifest errors,
    // `errorText`) set.
    std::shared_ptr<HtmlDeviceDriver> getHtmlDeviceDriver(const std::string& url, int& errorCode,
                                                          std::string& errorText);

    // Whether the refresher thread runs (for diagnostics and tests).
    bool backgroundCheck() const;

    // Installs the descriptor's bundle below `baseDir` as the managers do, holding the same
    // process-wide lock of its bundle directory, so that an installation asked for by a page never
    // shares the archive or the directory with a manager or refresher at work on it. False (with
    // the installer's code and text) when it failed or the descriptor names no bundle directory.
    static bool installDriverBundle(const std::string& baseDir,
                                    const std::shared_ptr<HtmlDeviceDriverDescriptor>& descriptor,
                                    int& errorCode, std::string& errorText, bool& installed);

private:
    std::shared_ptr<HtmlDDManagerImpl> impl_;
};

}  // namespace telvo
