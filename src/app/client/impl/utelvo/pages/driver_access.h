#pragma once

// What the device page road uses of a device's HTML device driver: the session's driver for a
// URL, the driver's query models, static directory and session-key demand, and the folders of
// the bundle installed for a URL. Paths taken from a URL or from a driver's files are resolved
// here only inside the folder they belong to.

#include <memory>
#include <string>

namespace telvo {

class HtmlDeviceDriver;
class HtmlDeviceDriverDescriptor;
class MagicContext;
class QueryModel;
class SessionInterface;

namespace devicepages {

// The session's driver for the URL's host (downloaded and installed when not cached); empty with
// the manager's code and text when it cannot be had. Within a RequestScope the driver found first
// serves every later lookup of the same session and host on this thread.
std::shared_ptr<HtmlDeviceDriver> findDriver(const std::shared_ptr<SessionInterface>& session,
                                             const std::string& url, int& code, std::string& text);
// The query named by the URL's path without its leading "/"; empty when the driver has none
// (code INVALID_URL when the URL has no path).
std::shared_ptr<QueryModel> queryModelFromUrl(const std::shared_ptr<HtmlDeviceDriver>& driver,
                                              const std::string& url, int& code);
std::string staticDir(const std::shared_ptr<HtmlDeviceDriver>& driver);
bool requiresSessionKey(const std::shared_ptr<HtmlDeviceDriver>& driver);

// One device request on the calling thread: its steps (classification, the request, the page)
// all see the one driver, and the manager is asked once instead of once per step.
class RequestScope {
public:
    RequestScope();
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    friend std::shared_ptr<HtmlDeviceDriver> findDriver(const std::shared_ptr<SessionInterface>&, const std::string&,
                                                        int&, std::string&);
    const SessionInterface* session_ = nullptr;
    std::string host_;
    std::shared_ptr<HtmlDeviceDriver> driver_;
    RequestScope* previous_;
};

// The descriptor of the driver bundle for the URL with an empty hardware version, and the
// bundle's "telvo" folder and query definition file under the user data directory.
std::shared_ptr<HtmlDeviceDriverDescriptor> descriptorForUrl(const std::string& url);
std::shared_ptr<HtmlDeviceDriverDescriptor> descriptorForUrl(const std::string& url, const std::string& hwVersion,
                                                             const std::string& overrideUrl);
bool telvoSubDir(const std::string& url, std::string& out);
bool modelFileName(const std::string& url, std::string& out);

// dir + "/" + relative when the relative path is a plain user path (not empty, no leading "/",
// no "..", no backslash or NUL) and the entry it names, symbolic links followed, lies inside
// dir; nothing of the file system beyond dir is touched. `out` is the resolved path.
bool resolveInside(const std::string& dir, const std::string& relative, std::string& out);

}  // namespace devicepages
}  // namespace telvo
