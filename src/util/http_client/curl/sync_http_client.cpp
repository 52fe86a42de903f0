/*
 * Performs one blocking HTTP or HTTPS transfer per call through libcurl and returns status, body
 * and metadata, or nothing when the transfer fails. SyncHttpClient::httpRequest builds a
 * CurlClient, whose constructor runs the process-wide set-up, creates the easy handle and looks
 * for a CA bundle; executeRequest then sets the options, performs the transfer and reads the
 * results back from the handle. While curl_easy_perform runs, libcurl calls writer, which fills a
 * WriteTarget on executeRequest's stack, and aborter, which polls the caller's flag. What libcurl
 * holds only by pointer (request body, header list, write target) must therefore outlive the
 * perform call.
 */
#include "util/http_client/curl/sync_http_client.h"

#include <curl/curl.h>

#include <memory>
#include <sstream>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/static_resources.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(APP);

namespace telvo {

// Takes data that is already encoded: nothing is escaped here. An earlier body and an earlier
// "Content-Type" entry are replaced.
void HttpRequest::setUrlEncodedData(const std::string& data) {
    body = data;
    headers["Content-Type"] = "application/x-www-form-urlencoded";
}

namespace {

// libcurl's process-wide set-up, done once before the first handle and undone at exit.
class CurlInitializer {
public:
    CurlInitializer() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlInitializer() { curl_global_cleanup(); }
    // A copy would run curl_global_cleanup a second time for a single curl_global_init.
    CurlInitializer(const CurlInitializer&) = delete;
    CurlInitializer& operator=(const CurlInitializer&) = delete;
};

// A function-local static is initialised exactly once even when several threads arrive together,
// so concurrent first requests do not race on curl_global_init.
void initializeCurlOnce() { static CurlInitializer initializer; }

struct SlistFree {
    // Frees the whole chain from its head; nodes come from libcurl's allocator, so plain delete
    // must not be used.
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Where the write callback puts the body, and the cap it enforces while counting: the
// transfer library checks its own size limit only against an announced length, so a chunked
// body is capped here.
struct WriteTarget {
    // Borrowed, not owned: either the request's stream or executeRequest's local one.
    std::ostream* stream = nullptr;
    int64_t limit = 0;
    int64_t received = 0;
    bool overLimit = false;
};

}  // namespace

// One easy handle for one request.
class CurlClient {
public:
    CurlClient();
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    std::optional<HttpResponse> executeRequest(const HttpRequest& request);

    // The write callback. A failed or short write of the stream only sets its bad bit; callers
    // that write to a file check the stream afterwards.
    static size_t writer(char* data, size_t size, size_t count, void* target);
    // The progress callback of a request with an abort flag: non-zero ends the transfer.
    static int aborter(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

private:
    // Null when curl_easy_init failed; executeRequest checks this before using it.
    CURL* handle_ = nullptr;
    // Empty when no bundle was found, in which case CURLOPT_CAINFO is left at libcurl's default.
    std::string caBundlePath_;
};

CurlClient::CurlClient() {
    initializeCurlOnce();
    handle_ = curl_easy_init();
    const std::string bundle =
        Configuration::instance->caBundleDir(false) + "/" + Configuration::instance->caBundleFile(false);
    CommonEnvironment* environment = Environment::accessInstance(false);
    std::string found;
    if (environment->findUserOrDeviceFile(found, bundle)) {
        caBundlePath_ = found;
        return;
    }
    // The second lookup is needed because the installation reports nothing here: only finding the
    // file shows that it worked.
    StaticResources::installCurlCertificates();
    if (environment->findUserOrDeviceFile(found, bundle)) {
        caBundlePath_ = found;
        return;
    }
    TLOG_ERROR << "Cert bundle missing: " << bundle << " using system default path";
}

CurlClient::~CurlClient() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

// libcurl treats a return value other than the number of bytes offered as a write error. The cap
// is tested before writing: with limit 100 and 90 bytes received, a chunk of 20 makes 110, so it
// is dropped whole while the first 90 bytes stay in the stream. Exactly 100 bytes pass.
size_t CurlClient::writer(char* data, size_t size, size_t count, void* target) {
    auto* out = static_cast<WriteTarget*>(target);
    if (out == nullptr || out->stream == nullptr) return 0;
    const size_t n = size * count;
    out->received += static_cast<int64_t>(n);
    if (out->received > out->limit) {
        out->overLimit = true;
        return 0;  // ends the transfer with a write error
    }
    out->stream->write(data, static_cast<std::streamsize>(n));
    return n;
}

int CurlClient::aborter(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// Returns nullopt for failures up to and including reading the HTTP status; missing metadata after
// that is only logged and the response is still returned.
std::optional<HttpResponse> CurlClient::executeRequest(const HttpRequest& request) {
    if (handle_ == nullptr) {
        TLOG_ERROR << "Curl could not create a transfer handle for request: " << redactUrl(request.url);
        return std::nullopt;
    }
    std::ostringstream memory;
    WriteTarget target;
    target.stream = request.outputStream ? request.outputStream.get() : &memory;
    // A negative limit counts as unset. Zero is kept, and libcurl takes zero as "no limit", so
    // then it is writer that refuses the first non-empty chunk.
    target.limit = request.maxFileSize && *request.maxFileSize >= 0 ? *request.maxFileSize
                                                                    : SyncHttpClient::kDefaultMaxFileSize;

    // Clears options left on the handle, so everything the request needs has to be set below this
    // line.
    curl_easy_reset(handle_);
    const std::string userAgent = "Telvo " + Environment::accessInstance(false)->getPlatformDisplayName();
    // Starts empty so that the error path can tell whether libcurl supplied a detailed text.
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    // Plain and TLS HTTP only: URLs of downloads come from outside, and no other scheme of the
    // transfer library (files, mail, directory services) is ever meant.
    const char* protocols = request.httpsOnly ? "https" : "http,https";

    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(handle_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle_, CURLOPT_HEADER, 0L);
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    // Redirect targets get the same scheme list, so an httpsOnly request cannot be redirected to
    // plain HTTP.
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, SyncHttpClient::kMaxRedirects);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlClient::writer);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &target);
    if (!caBundlePath_.empty()) curl_easy_setopt(handle_, CURLOPT_CAINFO, caBundlePath_.c_str());
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle_, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(handle_, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, 15L);
    // Keeps libcurl from using signals for timeouts, which would disturb a multi-threaded process.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    // Together with the next option: less than 1 byte per second for 15 seconds ends the transfer
    // as timed out, long before the overall limit need be reached.
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, 15L);
    if (request.maxReceiveSpeed) {
        curl_easy_setopt(handle_, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(*request.maxReceiveSpeed));
    }
    // Lets libcurl refuse an announced length above the cap before any of the body is fetched.
    curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(target.limit));
    SlistPtr headerList;
    for (const auto& header : request.headers) {
        const std::string line = header.first + ": " + header.second;
        curl_slist* appended = curl_slist_append(headerList.get(), line.c_str());
        if (appended == nullptr) {
            TLOG_ERROR << "Could not build the header list for request: " << redactUrl(request.url);
            return std::nullopt;
        }
        // Appending to a non-empty list returns the same head, so reset without release would free
        // the list just extended. On a failed append the old list is still owned and is freed on
        // return.
        headerList.release();
        headerList.reset(appended);
    }
    if (headerList) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headerList.get());
    if (!request.body.empty()) {
        // This option makes the request a POST and stores only the pointer, so the body must stay
        // unchanged until the transfer ends. The explicit size lets the body contain NUL bytes.
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (request.credentials) {
        if (!request.credentials->first.empty()) {
            curl_easy_setopt(handle_, CURLOPT_USERNAME, request.credentials->first.c_str());
        }
        if (!request.credentials->second.empty()) {
            curl_easy_setopt(handle_, CURLOPT_PASSWORD, request.credentials->second.c_str());
        }
    }
    if (request.abort) {
        // A flag already set stops the request before any connection is opened.
        if (request.abort->load()) {
            TLOG_ERROR << "Request aborted before it started: " << redactUrl(request.url);
            return std::nullopt;
        }
        // The transfer library calls it at least once a second, also while nothing arrives.
        curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &CurlClient::aborter);
        curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.abort.get()));
        // libcurl skips the progress callback unless this is switched to 0.
        curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, request.timeoutMs.value_or(SyncHttpClient::kDefaultTimeoutMs));
    // Requires the certificate to name the requested host; VERIFYPEER alone checks only its chain
    // of issuers.
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);

    TLOG_TRACE << "Submitting curl http(s) request for url " << redactUrl(request.url);
    const CURLcode code = curl_easy_perform(handle_);
    if (code != CURLE_OK) {
        // Two ways to hit the cap: writer counted too much, which arrives as a general write
        // error, or libcurl refused the announced length.
        if (target.overLimit || code == CURLE_FILESIZE_EXCEEDED) {
            TLOG_ERROR << "Download from " << redactUrl(request.url) << " exceeds the size limit of " << target.limit << " bytes";
        }
        TLOG_ERROR << "Curl returned error " << static_cast<int>(code) << " when handling request: " << redactUrl(request.url)
                   << " error: " << (errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code));
        return std::nullopt;
    }
    TLOG_TRACE << "CURLE_OK";

    HttpResponse response;
    long status = 0;
    if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        TLOG_ERROR << "Could not extract HTTP status for " << redactUrl(request.url);
        return std::nullopt;
    }
    TLOG_DEBUG << "Successfully submitted data to " << redactUrl(request.url) << " using libcurl, HTTP response code "
               << status;
    response.status = static_cast<int>(status);
    // With a caller's stream the data is already there and response.body stays empty.
    if (!request.outputStream) response.body = memory.str();

    curl_off_t speed = 0;
    if (curl_easy_getinfo(handle_, CURLINFO_SPEED_DOWNLOAD_T, &speed) == CURLE_OK) {
        response.downloadSpeed = static_cast<double>(speed);
    }
    // libcurl also reports success with -1 when the server sent no usable time, so lastModified
    // can be -1.
    curl_off_t fileTime = -1;
    if (curl_easy_getinfo(handle_, CURLINFO_FILETIME_T, &fileTime) == CURLE_OK) {
        TLOG_DEBUG << "Got remote modification time for " << redactUrl(request.url) << ": " << fileTime;
        response.lastModified = static_cast<int64_t>(fileTime);
    } else {
        TLOG_DEBUG << "Could not get remote modification time for " << redactUrl(request.url) << ", no biggie";
    }
    // The text belongs to the handle and is gone after cleanup, hence the copy into the response.
    // It is null when the server sent no such header.
    const char* contentType = nullptr;
    if (curl_easy_getinfo(handle_, CURLINFO_CONTENT_TYPE, &contentType) != CURLE_OK || contentType == nullptr) {
        TLOG_ERROR << "Could not get Content-Type for " << redactUrl(request.url);
    } else {
        response.contentType = contentType;
        TLOG_DEBUG << "Got Content-Type for " << redactUrl(request.url) << ": " << response.contentType;
    }
    return response;
}

// Each call has its own handle, so calls share no transfer state or open connection.
std::optional<HttpResponse> SyncHttpClient::httpRequest(const HttpRequest& request) {
    CurlClient client;
    return client.executeRequest(request);
}

}  // namespace telvo
