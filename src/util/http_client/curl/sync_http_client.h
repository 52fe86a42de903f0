#pragma once

// A blocking HTTP(S) client: one transfer per call, on the caller's thread.
//
//   telvo::HttpRequest request;
//   request.url = "https://portal.example/service/signup";
//   request.method = "POST";
//   request.setUrlEncodedData(body);
//   std::optional<telvo::HttpResponse> response = telvo::SyncHttpClient::httpRequest(request);
//
// HTTP statuses are not judged here: a 404 comes back as a response. No response means the
// transfer failed (name resolution, connection, TLS verification, a time limit, the size cap, a
// refused redirect); the reason is logged with the transfer library's code and text.
// The server is always verified (peer and host name) against the CA bundle found in the user
// data directory ("roots/cacert.pem" by default) or, without one, the system's default store.

#include <cstdint>
#include <optional>
#include <string>

#include "util/http_client/curl/http_request.h"

namespace telvo {

class SyncHttpClient {
public:
    // Bounds that hold when the request sets none: no transfer may fill memory or the disk
    // without end, or hold its thread for ever while trickling data.
    static constexpr int64_t kDefaultMaxFileSize = 256LL * 1024 * 1024;
    static constexpr long kDefaultTimeoutMs = 10L * 60 * 1000;
    static constexpr long kMaxRedirects = 5;
    static constexpr int kMaxSameOriginRedirects = 3;

    static std::optional<HttpResponse> httpRequest(const HttpRequest& request);

    // Whether two absolute URLs have the same scheme, host and port (an omitted port is the
    // scheme's own; scheme and host compare without case). False when either cannot be parsed.
    static bool sameOrigin(const std::string& from, const std::string& to);
};

}  // namespace telvo
