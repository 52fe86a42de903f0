#pragma once

// What every portal request shares: the URL from the configured scheme and path, the
// percent-encoded form body, and the post itself, which refuses to send a password anywhere
// but over https.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/http_client/curl/http_request.h"

namespace telvo {

// The event codes the portal operations report.
namespace portal_event {
constexpr int SYSTEM_ERROR = 1000019;
constexpr int DATA_DIR_ACCESS_ERROR = 2000004;
constexpr int CERT_CREATION_ERROR = 2000005;
constexpr int CERT_SIGNING_ERROR = 2000006;
constexpr int CERT_SAVING_ERROR = 2000007;
constexpr int PORTAL_LOGIN_FAILURE = 2000009;
constexpr int DEVICE_REGISTRATION_FAILED = 2000020;
constexpr int INTERNAL_ERROR = 2000025;
constexpr int INVALID_EMAIL_ADDRESS = 2000051;
constexpr int EMAIL_ADDRESS_IN_USE = 2000052;
}  // namespace portal_event

// A form body "name=value&...", values percent-encoded, names in the order added.
class PortalForm {
public:
    // `secret` fields (passwords, tokens) make the request https-only and are left out of
    // loggedText().
    PortalForm& add(const std::string& name, const std::string& value, bool secret = false);
    std::string text() const;
    std::string loggedText() const;
    bool carriesSecret() const { return carriesSecret_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;  // name, encoded value
    std::vector<bool> secret_;
    bool carriesSecret_ = false;
};

// configuration portalUrlScheme + host + the path.
std::string portalUrl(const std::string& portalHost, const std::string& path);

// The limits of every portal exchange, process-wide: the whole exchange (default 30 s) and the
// answer's size (default 1 MiB). An account answer is a few lines and a certificate; the
// download limits would let a stalled or hostile portal hold the caller for minutes.
struct PortalLimits {
    static constexpr long kDefaultTimeoutMs = 30L * 1000;
    static constexpr int64_t kDefaultMaxAnswerBytes = 1024 * 1024;
    long timeoutMs = kDefaultTimeoutMs;
    int64_t maxAnswerBytes = kDefaultMaxAnswerBytes;
};
void setPortalLimits(const PortalLimits& limits);
PortalLimits portalLimits();

// Aborting is process-wide: while it is on (from shutdown's start to its end), every portal
// exchange in flight ends within about a second and every new one fails at once.
void abortPortalExchanges(bool on);

// POSTs the form with the form Content-Type, within the portal limits. No response when the transfer failed, or when the
// form carries a secret and the URL is not https (logged at error level; nothing is sent).
std::optional<HttpResponse> postPortalForm(const std::string& url, const PortalForm& form);

// The answer's non-empty lines, split at "\n".
std::vector<std::string> answerLines(const std::string& body);

}  // namespace telvo
