#include "app/client/impl/utelvo/pages/driver_access.h"

#include <filesystem>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/utelvo/htmldd/html_dd_manager.h"
#include "app/client/impl/utelvo/htmldd/html_device_driver.h"
#include "app/client/impl/utelvo/htmldd/html_device_driver_descriptor.h"
#include "base/environment.h"
#include "base/event.h"
#include "util/http_utils.h"

namespace telvo {
namespace devicepages {

namespace {

thread_local RequestScope* currentScope = nullptr;

}  // namespace

RequestScope::RequestScope() : previous_(currentScope) { currentScope = this; }

RequestScope::~RequestScope() { currentScope = previous_; }

std::shared_ptr<HtmlDeviceDriver> findDriver(const std::shared_ptr<SessionInterface>& session,
                                             const std::string& url, int& code, std::string& text) {
    const std::shared_ptr<HtmlDDManager> manager = session ? session->htmlDDManager() : nullptr;
    if (!manager) {
        code = Event::NOT_LOGGED_IN;
        return nullptr;
    }
    RequestScope* scope = currentScope;
    std::string host;
    if (scope != nullptr && HttpUtils::extractHostFromUrl(url, host)) {
        if (scope->driver_ && scope->session_ == session.get() && scope->host_ == host) return scope->driver_;
    } else {
        scope = nullptr;
    }
    std::shared_ptr<HtmlDeviceDriver> driver = manager->getHtmlDeviceDriver(url, code, text);
    if (driver && scope != nullptr) {
        scope->session_ = session.get();
        scope->host_ = host;
        scope->driver_ = driver;
    }
    return driver;
}

std::shared_ptr<QueryModel> queryModelFromUrl(const std::shared_ptr<HtmlDeviceDriver>& driver,
                                              const std::string& url, int& code) {
    return driver ? driver->getQueryModelFromUrl(url, code) : nullptr;
}

std::string staticDir(const std::shared_ptr<HtmlDeviceDriver>& driver) {
    return driver ? driver->getStaticDir() : std::string();
}

bool requiresSessionKey(const std::shared_ptr<HtmlDeviceDriver>& driver) {
    const std::shared_ptr<UTelvoManifest> manifest = driver ? driver->getManifest() : nullptr;
    return manifest && manifest->requireSessionKey();
}

std::shared_ptr<HtmlDeviceDriverDescriptor> descriptorForUrl(const std::string& url) {
    return HtmlDeviceDriverDescriptor::createForUrl(url, "");
}

std::shared_ptr<HtmlDeviceDriverDescriptor> descriptorForUrl(const std::string& url, const std::string& hwVersion,
                                                             const std::string& overrideUrl) {
    return HtmlDeviceDriverDescriptor::createForUrlWithOverride(url, hwVersion, overrideUrl);
}

bool telvoSubDir(const std::string& url, std::string& out) {
    std::string dataDir;
    if (!Environment::userDataDir(dataDir)) return false;
    const std::shared_ptr<HtmlDeviceDriverDescriptor> descriptor = descriptorForUrl(url);
    return descriptor && descriptor->getTelvoSubDirName(dataDir, out);
}

bool modelFileName(const std::string& url, std::string& out) {
    std::string dataDir;
    if (!Environment::userDataDir(dataDir)) return false;
    const std::shared_ptr<HtmlDeviceDriverDescriptor> descriptor = descriptorForUrl(url);
    return descriptor && descriptor->getModelFileName(dataDir, out);
}

bool resolveInside(const std::string& dir, const std::string& relative, std::string& out) {
    namespace fs = std::filesystem;
    if (dir.empty() || !MagicContext::isValidUserPath(relative)) return false;
    std::error_code ec;
    const fs::path root = fs::canonical(dir, ec);
    if (ec) return false;
    const fs::path full = fs::weakly_canonical(root / relative, ec);
    if (ec) return false;
    const std::string& rootText = root.native();
    const std::string& fullText = full.native();
    // Strictly below the root: "<root>/..." (a root of "/" already ends in the separator).
    const bool rootEndsInSeparator = !rootText.empty() && rootText.back() == '/';
    if (fullText.size() <= rootText.size() || fullText.compare(0, rootText.size(), rootText) != 0 ||
        (!rootEndsInSeparator && fullText[rootText.size()] != '/')) {
        return false;
    }
    out = fullText;
    return true;
}

}  // namespace devicepages
}  // namespace telvo
