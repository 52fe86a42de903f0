/*
 * Hands out the HTML device driver for a device URL, installing its bundle first when no usable
 * driver is cached. A request goes through the per-host cache; on a miss a descriptor is built
 * from the session's connection, the bundle is installed under a per-directory lock, checked on
 * disk, loaded and cached. Unless the configuration turns it off, one refresher thread takes used
 * drivers from a queue, repeats the installation step and swaps a reloaded driver into the cache.
 * HtmlDDManager owns this state together with that thread, so destruction has to stop the queue
 * before it joins or detaches the thread.
 */
#include "app/client/impl/utelvo/htmldd/html_dd_manager.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/client/impl/guirep/gui_rep_installer.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/utelvo/htmldd/html_device_driver.h"
#include "app/client/impl/utelvo/htmldd/html_device_driver_descriptor.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/wiring/device_connections.h"
#include "base/concurrent_queue.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/event.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

// Policy value tested in two places: start() runs no refresher for it, and updateOne() installs
// the default bundle in place of the device's own.
const char kForceDefault[] = "force-default";

// An extraction that succeeds with an empty host counts as a failure too, so the driver cache
// never gets an empty key.
bool hostOf(const std::string& url, std::string& host) {
    if (HttpUtils::extractHostFromUrl(url, host) && !host.empty()) return true;
    TLOG_ERROR << redactUrl(url) << " is not a valid url, it has no host part";
    return false;
}

// One lock per bundle directory for the whole process: two sessions, or a request and a
// refresher, that install the same device's bundle at once would otherwise share the temporary
// file, the archive and the directory.
std::shared_ptr<std::mutex> bundleInstallLock(const std::string& bundleDir) {
    // Both objects are allocated once and never freed, so a refresher that was detached can still
    // use them while static objects are being destroyed at exit.
    static std::mutex* guard = new std::mutex();
    static auto* locks = new std::map<std::string, std::weak_ptr<std::mutex>>();
    std::lock_guard<std::mutex> lock(*guard);
    // The map holds weak references: a mutex lives as long as some caller holds it, and an expired
    // entry is filled again below. Looking up and replacing under the guard keeps two callers from
    // creating different mutexes for one directory.
    std::shared_ptr<std::mutex> held = (*locks)[bundleDir].lock();
    if (!held) {
        held = std::make_shared<std::mutex>();
        (*locks)[bundleDir] = held;
    }
    // Returned unlocked. The caller must keep this pointer for as long as it holds the mutex,
    // since the map alone does not keep it alive.
    return held;
}

// What identifies the files a driver is loaded from as they lie on disk: a file written anew (an
// installation unpacks every file again) or changed in place differs in one of these.
struct FileStamp {
    // Stays false for a path that is empty or cannot be read by stat. Two such stamps compare
    // equal, so a file that was missing and still is counts as unchanged.
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    // The status change time catches what the other fields miss: a file rewritten in place with
    // the same size and its modification time set back keeps its inode, size and `modified`, but
    // differs here.
    timespec changed{};

    static FileStamp of(const std::string& path) {
        FileStamp stamp;
        struct stat st {};
        if (path.empty() || ::stat(path.c_str(), &st) != 0) return stamp;
        stamp.exists = true;
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.modified = st.st_mtim;
        stamp.changed = st.st_ctim;
        return stamp;
    }
    // timespec has no comparison of its own, so seconds and nanoseconds are compared one by one.
    // Two writes within the same second still differ by their nanoseconds where the file system
    // records them.
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// The query model file and the manifest of a bundle: all that loading a driver reads.
struct BundleStamp {
    FileStamp models;
    FileStamp manifest;

    // A file whose name the descriptor cannot give keeps the default stamp, the same as a missing
    // file. The code from the manifest lookup is dropped because a stamp has no error to report;
    // init() finds the failure itself.
    static BundleStamp of(const std::string& base, HtmlDeviceDriverDescriptor& descriptor) {
        BundleStamp stamp;
        std::string models;
        std::string manifest;
        int ignored = 0;
        if (descriptor.getModelFileName(base, models)) stamp.models = FileStamp::of(models);
        if (descriptor.getManifestFileName(base, manifest, ignored)) stamp.manifest = FileStamp::of(manifest);
        return stamp;
    }
    bool operator==(const BundleStamp& o) const { return models == o.models && manifest == o.manifest; }
};

// A bundle that failed to load, as it was then, and why.
struct LoadFailure {
    BundleStamp stamp;
    // The code as reported to the caller, after a zero from init() has been replaced, so a
    // repeated failure gives the same code as the first.
    int code = 0;
    std::string text;
};

}  // namespace

// In a unity build this file is included by the batch's translation unit, and gcc then warns of
// the file-private member types below as it would for a class in a header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
// Has to be owned by a shared_ptr before start() runs, because start() calls shared_from_this().
// Lock order: the refresher holds cacheMutex_ while it loads a driver, which takes stateMutex_ and
// then, after releasing that, failuresMutex_. Taking cacheMutex_ while holding either of those two
// could therefore deadlock.
class HtmlDDManagerImpl : public std::enable_shared_from_this<HtmlDDManagerImpl> {
public:
    HtmlDDManagerImpl(const std::string& name, const std::shared_ptr<SessionInterface>& session)
        : session_(session), queue_(name) {}

    void start();

    std::shared_ptr<HtmlDeviceDriver> getHtmlDeviceDriver(const std::string& url, int& errorCode,
                                                          std::string& errorText);
    std::shared_ptr<HtmlDeviceDriver> lookup(const std::string& url);
    std::shared_ptr<HtmlDeviceDriverDescriptor> makeHtmlDeviceDriverDescriptor(const std::string& url, int& errorCode,
                                                                               std::string& errorText);
    std::shared_ptr<HtmlDeviceDriverDescriptor> makeHtmlDeviceDriverDescriptorAndUpdate(const std::string& url,
                                                                                        int& errorCode,
                                                                                        std::string& errorText);
    bool updateOne(const std::shared_ptr<HtmlDeviceDriverDescriptor>& descriptor, int& errorCode, bool& installed);
    bool installDefaultHtmlDd(const std::shared_ptr<HtmlDeviceDriverDescriptor>& descriptor, bool& installed);
    bool existsOnFilesystem(const std::string& url, int& errorCode);
    std::shared_ptr<HtmlDeviceDriver> makeHtmlDeviceDriver(const std::string& url, int& errorCode,
                                                           std::string& errorText);
    std::shared_ptr<HtmlDeviceDriver> makeHtmlDeviceDriverAndUpdate(const std::string& url, int& errorCode,
                                                                    std::string& errorText);
    void queueCheck(const std::shared_ptr<HtmlDeviceDriver>& driver);
    void refresher();
    void stop();
    bool stopRequested();

    // Written only by start(), before the refresher exists and before the owner's constructor
    // returns, so it is read without a lock.
    bool backgroundCheck_ = false;
    // Stays without a thread when background checks are off, which is why the destructor asks
    // joinable() first.
    std::thread thread_;

private:
    std::shared_ptr<HtmlDeviceDriver> loadDriver(const std::shared_ptr<HtmlDeviceDriverDescriptor>& descriptor,
                                                 int& errorCode, std::string& errorText);

    // Weak, so that the manager and its refresher do not keep the session alive; it is locked just
    // long enough to build a descriptor.
    std::weak_ptr<SessionInterface> session_;
    std::mutex stateMutex_;
    std::mutex cacheMutex_;
    // Keyed by host, not by URL: two URLs of one host that differ only in their path share a
    // driver.
    std::map<std::string, std::shared_ptr<HtmlDeviceDriver>> cache_;
    // Guarded by stateMutex_ and never set back to false, so a stopped manager cannot be started
    // again.
    bool stopRequested_ = false;
    // Holds shared pointers, so a driver dropped from the cache while it waits stays alive until
    // it is taken out.
    concurrent_queue_boost<std::shared_ptr<HtmlDeviceDriver>> queue_;
    // The drivers waiting in the queue: one check each at a time. Every use of a cached driver
    // asks for a check, and a busy application would otherwise fill the queue without bound
    // while the refresher sits in one download.
    std::mutex pendingMutex_;
    // The addresses serve as identities and are not dereferenced. An address cannot be reused by
    // another driver while it is listed, because the queue, or the caller about to push, still
    // owns the object.
    std::set<const HtmlDeviceDriver*> pending_;
    // Bundles (by directory) that failed to load: every page of the device would otherwise read
    // and parse them again. The failure holds until the bundle's files change.
    std::mutex failuresMutex_;
    // Guarded by failuresMutex_. An entry whose stamp no longer matches is not removed at once;
    // the next load overwrites it on failure or erases it on success.
    std::map<std::string, LoadFailure> failures_;
};

void HtmlDDManagerImpl::queueCheck(const std::shared_ptr<HtmlDeviceDriver>& driver) {
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // The entry has to be made before the push. The other way round, the refresher could take
        // the driver and erase its entry first, and the late insert would then block every further
        // check of that driver.
        if (!pending_.insert(driver.get()).second) return;
    }
    queue_.push(driver);
}

void HtmlDDManagerImpl::start() {
    // A session made before start-up read the configuration (tests, tools) gets the default.
    const std::string policy = Configuration::instance->deviceDriverInstallation(!Configuration::valid());
    // Both values only keep the refresher from starting. A request that finds no cached driver
    // still goes through updateOne(), which installs a bundle under either policy.
    if (policy == kForceDefault || policy == "never") {
        backgroundCheck_ = false;
        TLOG_INFO << "Background check for HTML DD updates disabled as per configuration";
        return;
    }
    backgroundCheck_ = true;
    // The thread keeps the state alive: when the session's last owner lets go while the
    // refresher holds it, the manager is destroyed on this very thread and cannot join it.
    std::shared_ptr<HtmlDDManagerImpl> self = shared_from_this();
    thread_ = std::thread([self] { self->refresher(); });
}

// On success errorCode and errorText keep the caller's values, because the steps below write to
// locals first. cacheMutex_ is not held during installation and loading, so two requests for one
// host may both miss and both build a driver; the later one stays in the cache, and each caller's
// own pointer remains valid.
std::shared_ptr<HtmlDeviceDriver> HtmlDDManagerImpl::getHtmlDeviceDriver(const std::string& url, int& errorCode,
                                                                         std::string& errorText) {
    if (std::shared_ptr<HtmlDeviceDriver> cached = lookup(url)) {
        if (backgroundCheck_) queueCheck(cached);
        TLOG_TRACE << "Using cached html dd for " << redactUrl(url);
        return cached;
    }
    std::shared_ptr<HtmlDeviceDriver> driver = makeHtmlDeviceDriverAndUpdate(url, errorCode, errorText);
    if (!driver) {
        // Every way to no driver leaves a code the caller can report.
        if (errorCode == 0) errorCode = Event::GUIREP_BAD_STRUCTURE;
        return nullptr;
    }
    std::string host;
    if (!hostOf(url, host)) {
        errorCode = Event::INVALID_URL;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        cache_[host] = driver;
    }
    TLOG_TRACE << "Created and cached html dd for " << host;
    return driver;
}

// A hit counts only while the bundle is still on disk. If its files were removed, the entry is
// dropped and null returned, which sends getHtmlDeviceDriver() through a new installation.
std::shared_ptr<HtmlDeviceDriver> HtmlDDManagerImpl::lookup(const std::string& url) {
    std::string host;
    if (!hostOf(url, host)) return nullptr;
    std::lock_guard<std::mutex> lock(cacheMutex_);
    auto it = cache_.find(host);
    if (it == cache_.end()) return nullptr;
    // A reference into the map, valid until the erase below. The return copies the pointer while
    // the lock is still held.
    const std::shared_ptr<HtmlDeviceDriver>& driver = it->second;
    if (driver->getDescriptor()->isInstalled(driver->getBaseDir())) {
        TLOG_TRACE << "Using HTML DD " << static_cast<const void*>(driver.get());
        return driver;
    }
    cache_.erase(it);
    TLOG_INFO << "Cached HTML dd was removed for host " << host;
    return nullptr;
}

// Null means the URL has no host, and no code is set for it; callers that report errors add their
// own. With a cached connection for the host, the version and custom URL the connection carries go
// into the descriptor, otherwise it is built from the URL alone.
std::shared_ptr<HtmlDeviceDriverDescriptor> HtmlDDManagerImpl::makeHtmlDeviceDriverDescriptor(const std::string& url,
                                                                                              int& errorCode,
                                                                                              std::string& errorText) {
    (void)errorCode;
    (void)errorText;
    // Declared before the lock so that it is released after it: when this is the session's last
    // owner, the session (and this manager's stop) goes away here, and stop takes the lock.
    std::shared_ptr<SessionInterface> session;
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::string host;
    if (!HttpUtils::extractHostFromUrl(url, host) || host.empty()) return nullptr;
    session = session_.lock();
    if (session) {
        if (const auto connections = existingConnectionCache(session)) {
            if (const auto connection = connections->getConnection(host)) {
                return HtmlDeviceDriverDescriptor::createForUrlWithOverride(url, connection->microVersion(),
                                                                            connection->customUrl());
            }
        }
    }
    TLOG_WARN << "No cached connection for " << host
              << " - any HTML DD override directive from device has been lost and default HTML DD will be used";
    return HtmlDeviceDriverDescriptor::createForUrl(url, std::string());
}

// Changes the descriptor by pointing it at the default bundle, so it must be given a copy that no
// loaded driver shares. The installer's code and text go to the log only; updateOne() supplies a
// code for the caller.
bool HtmlDDManagerImpl::installDefaultHtmlDd(const std::shared_ptr<HtmlDeviceDriverDescriptor>& descriptor,
                                             bool& installed) {
    std::string defaultUrl;
    if (!MagicContext::getDefaultHtmlDdAsFileUrl(descriptor->deviceUrl(), defaultUrl)) {
        TLOG_ERROR << "Force default config option set but no default html dd bundle found for "
                   << redactUrl(descriptor->deviceUrl());
        return false;
    }
    std::string base;
    if (!Environment::userDataDir(base)) return false;
    descriptor->setOverride(defaultUrl);
    int code = 0;
    std::string text;
    GuiRepInstaller installer;
    const bool done = installer.install(base, descriptor, code, text, installed, false);
    if (!done) {
        TLOG_ERROR << "html dd installation of default for " << redactUrl(descriptor->deviceUrl())
                   << " failed. ec=" << code << " [" << text << "]";
    }
    return done;
}

// Brings the bundle on disk up to date without touching the cache. `installed` is left alone on
// the early returns, so callers set it to false beforehand. The installer's text is only logged,
// which means a failed installation reaches the caller as a code without a text.
bool HtmlDDManagerImpl::updateOne(const std::shared_ptr<HtmlDeviceDriverDescriptor>& shared, int& errorCode,
                                  bool& installed) {
    std::string base;
    if (!Environment::userDataDir(base)) {
        errorCode = Event::DATA_DIR_ACCESS_ERROR;
        return false;
    }
    std::string bundleDir;
    if (!shared->getBundleSubDir(base, bundleDir)) {
        errorCode = Event::GUIREP_BAD_STRUCTURE;
        return false;
    }
    // The installer may point the descriptor at the default bundle; the loaded drivers that share
    // `shared` are read by request threads meanwhile, so it works on a copy.
    auto descriptor = std::make_shared<HtmlDeviceDriverDescriptor>(*shared);
    std::shared_ptr<std::mutex> lock = bundleInstallLock(bundleDir);
    // Declared after `lock`, so the mutex is released before the pointer that keeps it alive goes
    // away.
    std::lock_guard<std::mutex> hold(*lock);
    // Read again for each update rather than remembered from start(). In this mode the device's
    // own bundle is not tried, even when the default cannot be installed.
    if (Configuration::instance->deviceDriverInstallation(false) == kForceDefault) {
        const bool done = installDefaultHtmlDd(descriptor, installed);
        if (!done && errorCode == 0) errorCode = Event::GUIREP_INSTALL_FAILED;
        return done;
    }
    std::string defaultUrl;
    std::string text;
    GuiRepInstaller installer;
    // When a default bundle exists for the device, the installer gets its URL to fall back on;
    // without one, a failed installation is final.
    if (MagicContext::getDefaultHtmlDdAsFileUrl(descriptor->deviceUrl(), defaultUrl)) {
        if (!installer.installWithFallback(base, descriptor, defaultUrl, errorCode, text, installed, false)) {
            TLOG_ERROR << "guirep install failed" << errorCode << " " << text;
            return false;
        }
        return true;
    }
    if (!installer.install(base, descriptor, errorCode, text, installed, false)) {
        TLOG_ERROR << "html dd installation for " << redactUrl(descriptor->deviceUrl()) << " failed. ec=" << errorCode
                   << " [" << text << "]";
        return false;
    }
    return true;
}

// Confirms that an installation really left a bundle behind. The descriptor comes from the URL
// alone, without the override of a connection.
bool HtmlDDManagerImpl::existsOnFilesystem(const std::string& url, int& errorCode) {
    std::string base;
    if (!Environment::userDataDir(base)) {
        errorCode = Event::DATA_DIR_ACCESS_ERROR;
        return false;
    }
    const auto descriptor = HtmlDeviceDriverDescriptor::createForUrl(url, std::string());
    std::string host;
    if (!hostOf(url, host)) {
        errorCode = Event::INVALID_URL;
        return false;
    }
    if (descriptor->isInstalled(base)) {
        TLOG_TRACE << "HTML DD cached on filesystem for " << redactUrl(url);
        return true;
    }
    // Set even though nothing was parsed: makeHtmlDeviceDriverDescriptorAndUpdate() passes this
    // code on when the installer reported success but no bundle is found.
    errorCode = Event::GUIREP_BAD_STRUCTURE;
    TLOG_INFO << "Installation necessary as no HTML device driver cached on filesystem for url " << redactUrl(url);
    return false;
}

// Builds a driver from the files on disk and remembers failures by bundle directory. For example,
// if init() fails with code 0, GUIREP_BAD_STRUCTURE is returned and stored; the next request finds
// an equal stamp and gets that code without parsing. Once a reinstallation rewrites the manifest,
// the stamps differ, init() runs again, and a success erases the entry.
std::shared_ptr<HtmlDeviceDriver> HtmlDDManagerImpl::loadDriver(
    const std::shared_ptr<HtmlDeviceDriverDescriptor>& descriptor, int& errorCode, std::string& errorText) {
    auto driver = std::make_shared<HtmlDeviceDriver>(descriptor);
    std::string bundleDir;
    // Without a directory name there is no key to remember a failure under, so such a bundle is
    // tried anew each time.
    const bool named = descriptor->getBundleSubDir(driver->getBaseDir(), bundleDir);
    // Taken before the files are read: a change while loading makes the next request load again.
    const BundleStamp stamp = BundleStamp::of(driver->getBaseDir(), *descriptor);
    if (named) {
        std::lock_guard<std::mutex> lock(failuresMutex_);
        const auto it = failures_.find(bundleDir);
        if (it != failures_.end() && it->second.stamp == stamp) {
            TLOG_TRACE << "HTML DD in " << bundleDir << " failed to load before and is unchanged: " << it->second.code;
            errorCode = it->second.code;
            if (!it->second.text.empty()) errorText = it->second.text;
            return nullptr;
        }
    }
    int code = 0;
    std::string text;
    if (!driver->init(code, text)) {
        // An unreadable query model file sets no code of its own.
        errorCode = code != 0 ? code : Event::GUIREP_BAD_STRUCTURE;
        if (!text.empty()) errorText = text;
        if (named) {
            std::lock_guard<std::mutex> lock(failuresMutex_);
            failures_[bundleDir] = LoadFailure{stamp, errorCode, text};
        }
        return nullptr;
    }
    if (named) {
        std::lock_guard<std::mutex> lock(failuresMutex_);
        failures_.erase(bundleDir);
    }
    return driver;
}

// Loads what is already on disk and installs nothing. The refresher uses it right after its own
// updateOne().
std::shared_ptr<HtmlDeviceDriver> HtmlDDManagerImpl::makeHtmlDeviceDriver(const std::string& url, int& errorCode,
                                                                          std::string& errorText) {
    const auto descriptor = makeHtmlDeviceDriverDescriptor(url, errorCode, errorText);
    if (!descriptor) return nullptr;
    return loadDriver(descriptor, errorCode, errorText);
}

std::shared_ptr<HtmlDeviceDriverDescriptor> HtmlDDManagerImpl::makeHtmlDeviceDriverDescriptorAndUpdate(
    const std::string& url, int& errorCode, std::string& errorText) {
    auto descriptor = makeHtmlDeviceDriverDescriptor(url, errorCode, errorText);
    if (!descriptor) {
        errorCode = Event::INVALID_URL;
        return nullptr;
    }
    bool installed = false;
    int code = 0;
    // The order matters: the disk is checked only after a successful update. If the update fails
    // and leaves the code at 0, GUIREP_INSTALL_FAILED is reported below.
    if (!updateOne(descriptor, code, installed) || !existsOnFilesystem(url, code)) {
        errorCode = code != 0 ? code : Event::GUIREP_INSTALL_FAILED;
        return nullptr;
    }
    return descriptor;
}

std::shared_ptr<HtmlDeviceDriver> HtmlDDManagerImpl::makeHtmlDeviceDriverAndUpdate(const std::string& url,
                                                                                   int& errorCode,
                                                                                   std::string& errorText) {
    const auto descriptor = makeHtmlDeviceDriverDescriptorAndUpdate(url, errorCode, errorText);
    if (!descriptor) return nullptr;
    std::shared_ptr<HtmlDeviceDriver> driver = loadDriver(descriptor, errorCode, errorText);
    // A freshly installed driver is queued as well, so its first background check does not wait
    // for a second request.
    if (driver && backgroundCheck_) queueCheck(driver);
    return driver;
}

// Each round takes one driver, updates its bundle and reloads it if needed. A failure at any step
// ends the round with `continue` and leaves the cached driver in use.
void HtmlDDManagerImpl::refresher() {
    while (!stopRequested()) {
        std::optional<std::shared_ptr<HtmlDeviceDriver>> taken = queue_.pop_move();
        // An empty result leads back to the loop condition, where a stop request is noticed.
        if (!taken || !*taken) continue;
        const std::shared_ptr<HtmlDeviceDriver> driver = std::move(*taken);
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            // Erased before the check, not after it: a use of the driver while the check runs can
            // queue another one, so a change that arrives meanwhile is not missed.
            pending_.erase(driver.get());
        }
        try {
            std::shared_ptr<HtmlDeviceDriverDescriptor> descriptor = driver->getDescriptor();
            const std::string url = descriptor->deviceUrl();
            int code = 0;
            std::string text;
            // The queued driver's descriptor may be older than what the connection now reports.
            // When the two differ, the fresh one is used, so the update below follows the new
            // version or custom URL.
            if (const auto fresh = makeHtmlDeviceDriverDescriptor(url, code, text)) {
                if (fresh->changed(*descriptor)) {
                    std::string download;
                    fresh->createDownloadUrl(download);
                    TLOG_TRACE << "HTML DD meta data changed for " << redactUrl(url) << ", old = ["
                               << descriptor->hwVersion() << "], new = [" << fresh->hwVersion() << ", "
                               << redactUrl(download) << "]";
                    descriptor = fresh;
                }
            }
            // The check above may have let go of the session's last owner, ending this manager
            // on this very thread (which then runs on, detached): nothing more is fetched or
            // installed for a session that is gone, nor once the library may be shutting down.
            if (stopRequested()) break;
            bool installed = false;
            if (!updateOne(descriptor, code, installed)) continue;
            std::string host;
            if (!hostOf(url, host)) continue;
            // Held through the load and the swap. This keeps `it` valid and makes lookups wait
            // rather than see the host without a driver between erase and store.
            std::lock_guard<std::mutex> lock(cacheMutex_);
            auto it = cache_.find(host);
            // Nothing new on disk and a driver in the cache: done. With nothing installed but no
            // cached driver either, for instance after lookup() dropped it, the bundle is loaded
            // and cached.
            if (!installed && it != cache_.end()) continue;
            // makeHtmlDeviceDriverAndUpdate() would be wrong here: it would run the installation a
            // second time with cacheMutex_ held and queue yet another check.
            std::shared_ptr<HtmlDeviceDriver> made = makeHtmlDeviceDriver(url, code, text);
            if (!made) continue;
            if (installed && it != cache_.end()) {
                TLOG_INFO << "Removing previously cached version of HTML DD for " << host << " - "
                          << static_cast<const void*>(it->second.get());
                // Only the cache lets go of the old driver; requests that still hold it can finish
                // with it.
                cache_.erase(it);
            }
            cache_[host] = made;
            TLOG_INFO << "Updated cached version of HTML DD for " << host << " to " << static_cast<const void*>(made.get());
        } catch (const std::exception& e) {
            // Nothing of a background check may end the thread (or the process).
            TLOG_ERROR << "HTML DD background check failed: " << e.what();
        }
    }
    TLOG_DEBUG << "HTML DD background checks ended";
}

// Does not wait for the refresher. The flag is set before the queue is stopped, so a thread that
// comes back from the queue empty-handed finds it set and leaves its loop.
void HtmlDDManagerImpl::stop() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    stopRequested_ = true;
    queue_.stop();
}

bool HtmlDDManagerImpl::stopRequested() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return stopRequested_;
}

HtmlDDManager::HtmlDDManager(const char* name, const std::shared_ptr<SessionInterface>& session) {
    const std::string text = name != nullptr ? name : "HtmlDDManager";
    TLOG_TRACE << "+HtmlDDManager ctor: " << text;
    // Construction and start() are separate steps because shared_from_this() works only once the
    // shared_ptr owns the object; called from the constructor, it would throw.
    impl_ = std::make_shared<HtmlDDManagerImpl>(text, session);
    impl_->start();
}

HtmlDDManager::~HtmlDDManager() {
    TLOG_TRACE << "+HtmlDDManager dtor";
    impl_->stop();
    if (impl_->thread_.joinable()) {
        // True when the refresher itself released the session's last owner. A thread that joins
        // itself gets an exception, which would end the process when thrown from a destructor.
        // After the detach, the pointer captured by the thread keeps the state alive until
        // refresher() returns.
        if (impl_->thread_.get_id() == std::this_thread::get_id()) {
            impl_->thread_.detach();
        } else {
            impl_->thread_.join();
        }
    }
}

std::shared_ptr<HtmlDeviceDriver> HtmlDDManager::getHtmlDeviceDriver(const std::string& url, int& errorCode,
                                                                     std::string& errorText) {
    return impl_->getHtmlDeviceDriver(url, errorCode, errorText);
}

bool HtmlDDManager::backgroundCheck() const { return impl_->backgroundCheck_; }

// Installs one bundle into a given directory without the manager's cache, its refresher or the
// installation policy. A null descriptor, or one that names no bundle directory, gives
// GUIREP_BAD_STRUCTURE.
bool HtmlDDManager::installDriverBundle(const std::string& baseDir,
                                        const std::shared_ptr<HtmlDeviceDriverDescriptor>& descriptor, int& errorCode,
                                        std::string& errorText, bool& installed) {
    installed = false;
    std::string bundleDir;
    if (!descriptor || !descriptor->getBundleSubDir(baseDir, bundleDir)) {
        errorCode = Event::GUIREP_BAD_STRUCTURE;
        return false;
    }
    // The same lock updateOne() takes, so this call and a session's installation into the same
    // directory run one after the other.
    std::shared_ptr<std::mutex> lock = bundleInstallLock(bundleDir);
    std::lock_guard<std::mutex> hold(*lock);
    GuiRepInstaller installer;
    return installer.install(baseDir, descriptor, errorCode, errorText, installed, false);
}

}  // namespace telvo

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
