/*
 * Brings a bundle from its source to an unpacked directory. GuiRepInstaller applies the skip rules
 * and then hands over to GuiRepRetriever::installGuiRep, which picks a local file or a conditional
 * HTTP download and unpacks through unzipHtmlDd. State between runs lives on disk: the archive's
 * timestamps decide whether the server is asked for changes only, and an .md5 file in the bundle
 * directory decides whether unpacking is needed. A failed download is not an error while the
 * descriptor still finds an installed bundle.
 */
#include "app/client/impl/guirep/gui_rep_installer.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/client/impl/guirep/bundle_descriptor.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/http_client/curl/sync_http_client.h"
#include "util/unzip/unzip.h"
#include "util/url_redact.h"
#include "util/util.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace fs = std::filesystem;

namespace {

constexpr int kInstallFailed = 2000037;
constexpr int kDownloadFailed = 2000031;

// Looks at the path itself without following a link, so a dangling link exists here; a path that
// cannot be examined counts as absent instead of throwing.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string httpDate(time_t t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    // gmtime_r counts weekdays from Sunday and months from January, both from 0, which is the
    // order of the two tables; its year counts from 1900, so 94 prints as 1994.
    if (gmtime_r(&t, &tm) == nullptr) return "";
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// A downloaded archive keeps the server's Last-Modified as its last-write time; its change time
// is when that was set, i.e. when it was downloaded. The next download asks the server only
// whether the archive changed since that Last-Modified, and only when it can be trusted: at least
// two seconds before the download (a file changed again within the same second would look
// unchanged), and not from a server that sent none (then both times are the download's).
std::string ifModifiedSince(const std::string& archive) {
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime <= 0) return "";
    // A modification time of 1000 with a change time of 1001 gives no date, so the request is
    // unconditional; with 1002 the date for 1000 is sent.
    if (st.st_ctime - st.st_mtime < 2) return "";
    return httpDate(st.st_mtime);
}

}  // namespace

class GuiRepRetrieverImpl {
public:
    explicit GuiRepRetrieverImpl(std::shared_ptr<GuiRepUrlStrategy> strategy) : strategy_(std::move(strategy)) {}
    std::shared_ptr<GuiRepUrlStrategy> strategy_;
};

// Callers cannot tell an absent file from an unreadable one, as both give 0; installGuiRep takes 0
// to mean that there is no usable local archive.
int64_t getModificationTime(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return 0;
    // The file's own second, read directly (a conversion from the file clock can be a second off).
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        TLOG_ERROR << "Could not get last write time for " << path << ": " << ec.value() << ", " << ec.message();
        return 0;
    }
    return static_cast<int64_t>(st.st_mtime);
}

// The checks run from the user's setting to the descriptor to the time since the last
// installation, and each skip returns true. Only the first skip writes `installed`; the other two
// leave the caller's value, so it should be initialised before the call.
bool GuiRepInstaller::install(const std::string& baseDir, std::shared_ptr<BundleDescriptor> descriptor,
                              int& errorCode, std::string& errorText, bool& installed, bool ignorePolicy) {
    if (descriptor->userConfiguredSkip()) {
        TLOG_DEBUG << "Bundle installation skipped due to configuration setting";
        installed = false;
        return true;
    }
    if (!descriptor->shouldInstall()) {
        TLOG_DEBUG << "Descriptor indicated bundle should be skipped";
        return true;
    }
    // Either ignorePolicy or the "always" setting is enough to bypass the history; otherwise a
    // bundle without a stamp, or with an expired one, goes ahead.
    if (!ignorePolicy && Configuration::instance->deviceDriverInstallation(false) != "always" &&
        !BundleInstallHistory::accessInstance()->shouldInstall(descriptor)) {
        TLOG_DEBUG << "GUI bundle not installed for now, too little time passed since previous download";
        return true;
    }
    GuiRepRetriever retriever(nullptr);
    if (retriever.installGuiRep(descriptor, baseDir, errorCode, errorText, installed)) {
        // Success includes the case where the server reported no change, so the waiting time
        // starts again then too. A failure leaves no new stamp and the next call may try at once.
        BundleInstallHistory::accessInstance()->updateTimeStamp(descriptor);
        descriptor->markAsInstalled();
        TLOG_DEBUG << "GUI bundle installed";
        return true;
    }
    TLOG_WARN << "GUI bundle installation failed";
    return false;
}

bool GuiRepInstaller::installWithFallback(const std::string& baseDir, std::shared_ptr<BundleDescriptor> descriptor,
                                          const std::string& fallbackUrl, int& errorCode, std::string& errorText,
                                          bool& installed, bool ignorePolicy) {
    if (install(baseDir, descriptor, errorCode, errorText, installed, ignorePolicy)) return true;
    TLOG_TRACE << "Attempt to install fallback html dd before giving up";
    // The descriptor is changed for good: a PluginSkinDescriptor keeps the fallback URL after this
    // call. The second attempt passes ignorePolicy as false, so the history applies to it even if
    // the caller had bypassed it for the first.
    descriptor->setOverride(fallbackUrl);
    return install(baseDir, descriptor, errorCode, errorText, installed, false);
}

GuiRepRetriever::GuiRepRetriever(std::shared_ptr<GuiRepUrlStrategy> strategy)
    : impl_(std::make_unique<GuiRepRetrieverImpl>(std::move(strategy))) {}

// Defined here because unique_ptr needs the complete GuiRepRetrieverImpl to delete it, and the
// header only declares that class.
GuiRepRetriever::~GuiRepRetriever() = default;

// A text shorter than seven characters is compared as far as it goes and simply differs; the match
// is case-sensitive.
bool GuiRepRetriever::isFileUrl(const std::string& url) { return url.compare(0, 7, "file://") == 0; }

bool GuiRepRetriever::extractFileNameFromFileUrl(std::string& path, const std::string& url) {
    if (!isFileUrl(url)) return false;
    path = url.substr(7);
    return true;
}

bool GuiRepRetriever::md5(const std::string& path, std::string& digest) {
    if (!exists(path)) {
        TLOG_WARN << "Could not open file " << path << " for md5 sum";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        TLOG_WARN << "Could not open file " << path;
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        // EVP_MD_CTX_free accepts null, so one exit serves both a failed allocation and a failed
        // init.
        EVP_MD_CTX_free(ctx);
        return false;
    }
    char buffer[1024];
    // The last short read sets the fail state but still delivers bytes, hence the gcount test. A
    // file of 2500 bytes is hashed as 1024, 1024 and 452; the next read delivers 0 and ends the
    // loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(in.gcount()));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx, md, &length);
    EVP_MD_CTX_free(ctx);
    static const char hex[] = "0123456789abcdef";
    digest.clear();
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0x3f becomes "3f", so the 16 bytes of an MD5 give 32
        // lower-case digits, the form the checksum file is compared in.
        digest += hex[md[i] >> 4];
        digest += hex[md[i] & 15];
    }
    TLOG_TRACE << "MD5 of " << path << ": " << digest;
    return true;
}

bool GuiRepRetriever::readCachedChecksum(const std::string& path, std::string& out) {
    if (!exists(path)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        TLOG_WARN << "Could not read checksum cache file " << path;
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Surrounding blanks and line ends are dropped, so a checksum file ending in a newline still
    // matches. An empty file yields an empty text, which equals no digest.
    out = strip(content.str(), " \t\r\n");
    TLOG_TRACE << "Got checksum from file " << path << ": " << out;
    return true;
}

// Failure is not reported to the caller: the bundle is already unpacked by then, and a missing or
// different checksum just makes unzipHtmlDd unpack again next time.
void GuiRepRetriever::writeCachedChecksum(const std::string& path, const std::string& digest) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return;
    if (!(out << digest)) {
        TLOG_WARN << "Could not write checksum file " << path << ": write failed";
    }
}

bool GuiRepRetriever::unzipHtmlDd(const std::string& archive, const std::string& bundleDir, int& errorCode,
                                  std::string& errorText) {
    // The checksum lies inside the bundle directory and carries the archive's file name, for
    // example skin.zip.md5. Deleting the directory therefore also forgets the checksum and forces
    // a new unpack.
    const std::string cache = bundleDir + "/" + fs::path(archive).filename().string() + ".md5";
    std::string cached;
    std::string digest;
    // The order saves work: without a cached checksum the archive is not hashed here, and digest
    // stays empty until after the unpack.
    if (readCachedChecksum(cache, cached) && md5(archive, digest) && cached == digest) {
        TLOG_TRACE << "Bundle zip file " << archive << " is not different than already installed bundle (md5=" << digest
                   << ")";
        return true;
    }
    std::error_code ec;
    if (TLOG_ENABLED(LogMask::info)) {
        const uintmax_t size = fs::file_size(archive, ec);
        if (ec) {
            TLOG_ERROR << "exception while trying to get filesize of " << archive << " Maybe the file is a folder?";
        } else {
            TLOG_INFO << "Unzipping GUI bundle " << archive << " of size " << size << " into " << bundleDir;
        }
    }
    const std::string prefix = "Could not unpack bundle file " + archive + " into directory " + bundleDir + ": ";
    // Set ahead of the failure exits below, so the code means something only when false is
    // returned.
    errorCode = kInstallFailed;
    // On success this clears ec, so an error left by the size query above does not count as a
    // failure here.
    fs::create_directories(bundleDir, ec);
    if (ec) {
        TLOG_WARN << ec.message();
        errorText = prefix + "Creating directories " + bundleDir + " failed.";
        return false;
    }
    if (!exists(archive)) {
        errorText = prefix + "bundle file " + archive + " does not exist";
    } else if (!fs::is_directory(bundleDir, ec)) {
        errorText = prefix + "directory " + bundleDir + " does not exist";
    } else if (unzip(archive, bundleDir)) {
        // Digest is empty when there was no checksum to compare with. The checksum is written only
        // after unzip succeeded, so a failed unpack does not mark this archive as the installed
        // one.
        if (digest.empty()) md5(archive, digest);
        writeCachedChecksum(cache, digest);
        return true;
    } else {
        errorText = prefix + "please close all applications using this directory and try again";
    }
    TLOG_ERROR << errorText;
    return false;
}

// Returns true when a bundle is usable afterwards, even if this call fetched nothing. The early
// exits leave errorText untouched and report the general code set on the first line.
bool GuiRepRetriever::installGuiRep(std::shared_ptr<BundleDescriptor> descriptor, const std::string& baseDir,
                                    int& errorCode, std::string& errorText, bool& installed) {
    errorCode = kInstallFailed;
    installed = false;
    std::string url;
    if (!descriptor->createDownloadUrl(url)) {
        TLOG_TRACE << "Create gui-rep-url failed";
        return false;
    }
    std::string localFile;
    // localFile is filled only when the descriptor has an override and its URL is a file URL;
    // otherwise the bundle is downloaded.
    const bool local = descriptor->hasOverride() && extractFileNameFromFileUrl(localFile, url);
    if (!local && descriptor->hasOverride()) {
        std::string host;
        if (!descriptor->getDownloadHost(host)) {
            TLOG_WARN << "Could not get download host";
            return false;
        }
    }
    std::string archive;
    if (!descriptor->getBundleFilename(baseDir, archive)) {
        TLOG_TRACE << "Could not get bundle filename";
        return false;
    }
    // Read before anything below can replace the archive; it is the age the local source is
    // compared with.
    const int64_t localModified = getModificationTime(archive);
    std::string bundleDir;
    if (!descriptor->getBundleSubDir(baseDir, bundleDir)) {
        TLOG_TRACE << "Could not get bundle sub dir";
        return false;
    }
    CommonEnvironment* env = Environment::accessInstance(false);
    if (env == nullptr || !env->ensureDirExists(bundleDir)) {
        TLOG_TRACE << "Ensure dir exists failed";
        return false;
    }
    bool download = !local;
    if (local) {
        if (!exists(localFile)) {
            TLOG_WARN << "Local File not found " << quotedPath(localFile);
            // A descriptor may know a second source. PluginSkinDescriptor returns the same URL
            // again, so for a skin with a missing local file the installation ends here.
            if (!descriptor->createDownloadUrlNoOverride(url) || isFileUrl(url)) {
                TLOG_ERROR << "Could not create download url " << redactUrl(url);
                return false;
            }
            TLOG_INFO << "Trying default html device driver from " << redactUrl(url);
            download = true;
        } else {
            const int64_t t = getModificationTime(localFile);
            // The local file wins only when strictly newer or when there is no archive: 100
            // against 200 unpacks the local file, while 200 against 200 stays with the archive.
            // The local file is unpacked where it lies, without being copied, and the later
            // existence check then refers to it.
            if (localModified == 0 || localModified < t) archive = localFile;
            if (!unzipHtmlDd(archive, bundleDir, errorCode, errorText)) {
                TLOG_TRACE << "Could not unzip " << archive << " to " << bundleDir;
                return false;
            }
        }
    }
    if (download) {
        // The download goes beside the archive, so the previous archive survives until a complete
        // answer with status 200 has arrived.
        const std::string temporary = archive + ".tmp";
        try {
            fs::remove_all(temporary);
            auto out = std::make_shared<std::ofstream>(temporary, std::ios::binary | std::ios::trunc);
            HttpRequest request;
            request.method = "GET";
            request.url = url;
            request.outputStream = out;
            // A bundle comes from a device or a server it names: neither may fill the disk or
            // hold the requesting thread for ever. Over either limit the download fails and the
            // installation reports GUIREP_DOWNLOAD_FAIL (or keeps the bundle it has).
            request.maxFileSize = static_cast<int64_t>(Configuration::instance->htmlDeviceDriverMaxDownloadSize(false));
            // At least one second: a setting of 0 or less gives 1000 ms, and 30 gives 30000.
            request.timeoutMs = std::max(1L, static_cast<long>(Configuration::instance->htmlDeviceDriverDownloadTimeout(false))) * 1000L;
            const std::string since = ifModifiedSince(archive);
            if (!since.empty()) request.headers["If-Modified-Since"] = since;
            TLOG_TRACE << "Retrieving HTML dd " << redactUrl(url) << " to " << temporary
                       << ", localModifiedTime=" << localModified;
            std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
            // Buffered bytes must reach the temporary file before it is renamed and unpacked.
            out->close();
            if (response && response->status == 304 && !since.empty()) {
                TLOG_INFO << "HTML dd at " << redactUrl(url) << " not modified since " << since
                           << ", keeping " << archive;
            } else if (response && response->status != 200) {
                TLOG_WARN << "HTML dd download from " << redactUrl(url) << " failed with HTTP status "
                          << response->status;
            }
            if (response && response->status == 200) {
                // Also clears a directory standing in the archive's place, which renaming a file
                // could not replace.
                fs::remove_all(archive);
                std::error_code ec;
                // A failed rename shows up below: the old archive is already gone, so unzipHtmlDd
                // finds no file and reports that.
                fs::rename(temporary, archive, ec);
                if (response->lastModified && *response->lastModified > 0) {
                    // Exactly the server's second: converting between the system and the file
                    // clock through two readings of "now" can land a fraction before it, and the
                    // stored time would then name the second before the server's.
                    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*response->lastModified), 0}};
                    ::utimensat(AT_FDCWD, archive.c_str(), times, 0);
                    TLOG_TRACE << "Update html dd timestamp to " << *response->lastModified << ", local file was "
                               << (*response->lastModified - localModified) << " seconds older";
                }
                if (!unzipHtmlDd(archive, bundleDir, errorCode, errorText)) {
                    // If the broken archive stayed, its date would go out with the next request
                    // and a 304 answer would keep it. Without it the next request is
                    // unconditional.
                    fs::remove(archive, ec);
                    TLOG_TRACE << "Could not unzip (downloaded) " << archive << " to " << bundleDir;
                    return false;
                }
                // Also set when the checksum matched and the fresh archive did not need unpacking.
                installed = true;
            } else {
                TLOG_TRACE << "Download failed or local file uptodate, removing temporary file " << temporary;
                // Reached for a 304, any other status and no response at all; the archive from an
                // earlier download stays for the steps below.
                fs::remove(temporary);
            }
        } catch (const fs::filesystem_error& e) {
            TLOG_ERROR << "An error occurred when renaming " << temporary << " to " << archive
                       << " (or deleting either): " << e.what();
            return false;
        }
    }
    if (descriptor->isInstalled(baseDir)) return true;
    if (!exists(archive)) {
        errorCode = kDownloadFailed;
        errorText = url;
        TLOG_ERROR << "Retrieval of GUI repository from " << redactUrl(url) << " failed (no " << archive
                   << ") ec=" << errorCode;
        return false;
    }
    // Reached, for example, when the bundle directory was deleted and the server then answered
    // 304: the kept archive is unpacked again, since its checksum went with the directory.
    TLOG_TRACE << "No bundle downloaded and nothing installed, installing locally available bundle";
    installed = true;
    return unzipHtmlDd(archive, bundleDir, errorCode, errorText);
}

}  // namespace telvo
