#pragma once

// The value types of the library's one blocking HTTP(S) request path (sync_http_client.h).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace telvo {

struct HttpRequest {
    std::string url;
    // "POST" or "GET", informational: the transfer is a form post exactly when `body` is non-empty.
    std::string method;
    std::string body;
    // Sent in key order as "<name>: <value>".
    std::map<std::string, std::string> headers;
    // User name and password for HTTP authentication; each part is passed only when non-empty.
    std::optional<std::pair<std::string, std::string>> credentials;
    // Largest accepted body in bytes; unset means SyncHttpClient::kDefaultMaxFileSize.
    std::optional<int64_t> maxFileSize;
    std::optional<int64_t> maxReceiveSpeed;  // bytes per second
    // When set the body goes here and HttpResponse::body stays empty.
    std::shared_ptr<std::ostream> outputStream;
    // Limit for the whole transfer; unset means SyncHttpClient::kDefaultTimeoutMs.
    std::optional<long> timeoutMs;
    // For requests that carry a secret (a password in the form body): the URL and every
    // redirect must be https, so that a redirect cannot re-post the body in clear.
    bool httpsOnly = false;
    // When set, turning it true from any thread ends the transfer (as a failure) within about a
    // second, even while the server sends nothing.
    std::shared_ptr<const std::atomic<bool>> abort;

    // Stores `data` as the body and sets the form Content-Type.
    void setUrlEncodedData(const std::string& data);
};

struct HttpResponse {
    int status = 0;  // of the final response, after redirects
    // Seconds since 1970 as the transfer library reports it: -1 when the server sent none,
    // unset when the query failed.
    std::optional<int64_t> lastModified;
    std::string contentType;
    std::string body;  // empty when the request had an outputStream
    double downloadSpeed = 0.0;  // bytes per second
};

}  // namespace telvo
