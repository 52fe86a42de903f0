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

// The largest portal answer taken, in bytes.
constexpr int64_t kMaxPortalAnswerBytes = 1024 * 1024;

// POSTs the form with the form Content-Type. No response when the transfer failed, or when the
// form carries a secret and the URL is not https (logged at error level; nothing is sent).
std::optional<HttpResponse> postPortalForm(const std::string& url, const PortalForm& form);

// The answer's non-empty lines, split at "\n"; `offsets`, when given, receives where each
// line starts in the body (so that a part of the answer can be taken whole from a line on).
std::vector<std::string> answerLines(const std::string& body, std::vector<size_t>* offsets = nullptr);

}  // namespace telvo
