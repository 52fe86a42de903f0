/*
 * Encodes forms for the portal and posts them, blocking the caller until an answer or a failure. A
 * caller fills a PortalForm, builds the address with portalUrl() and hands both to
 * postPortalForm(), which copies the process-wide limits into the request and registers an abort
 * flag while the transfer runs. abortPortalExchanges() sets those flags from another thread.
 */
#include "app/client/impl/http_client/portal_request.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "base/configuration.h"
#include "base/log.h"
#include "util/http_client/curl/sync_http_client.h"
#include "util/http_utils.h"
#include "util/util.h"

TELVO_LOG_MODULE(APP);

namespace telvo {

// The name goes in as given; only the value is encoded, so an "&" in a password cannot start a new
// field. fields_ and secret_ grow together and share an index, and one secret field marks the
// whole form for good.
PortalForm& PortalForm::add(const std::string& name, const std::string& value, bool secret) {
    fields_.emplace_back(name, HttpUtils::urlencode(value));
    secret_.push_back(secret);
    carriesSecret_ = carriesSecret_ || secret;
    return *this;
}

std::string PortalForm::text() const {
    std::string out;
    for (const auto& field : fields_) {
        if (!out.empty()) out += '&';
        out += field.first + "=" + field.second;
    }
    return out;
}

std::string PortalForm::loggedText() const {
    std::string out;
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (secret_[i]) continue;
        // Tests the text so far, not the index: password (secret), email, csr gives
        // "email=...&csr=..." with no leading "&".
        if (!out.empty()) out += '&';
        out += fields_[i].first + "=" + fields_[i].second;
    }
    return out;
}

std::string portalUrl(const std::string& portalHost, const std::string& path) {
    return Configuration::instance->portalUrlScheme(false) + portalHost + path;
}

namespace {

// The abort flags of the exchanges in flight, and whether aborting is on.
class PortalExchanges {
public:
    std::shared_ptr<std::atomic<bool>> enter() {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> lock(mutex_);
        // Read under the lock that abort() takes: an exchange is either in the set when
        // abort(true) walks it or starts with its flag already set.
        flag->store(aborting_);
        flags_.insert(flag);
        return flag;
    }
    void leave(const std::shared_ptr<std::atomic<bool>>& flag) {
        std::lock_guard<std::mutex> lock(mutex_);
        flags_.erase(flag);
    }
    void abort(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Turning aborting off only lets new exchanges run; a flag already set stays set.
        aborting_ = on;
        if (on) {
            for (const auto& flag : flags_) flag->store(true);
        }
    }

private:
    std::mutex mutex_;
    std::set<std::shared_ptr<std::atomic<bool>>> flags_;
    bool aborting_ = false;
};

// Never destroyed: a shutdown from a global destructor may still reach it.
PortalExchanges& exchanges() {
    static PortalExchanges* instance = new PortalExchanges();
    return *instance;
}

}  // namespace

void abortPortalExchanges(bool on) { exchanges().abort(on); }

namespace {
std::atomic<long> limitTimeoutMs{PortalLimits::kDefaultTimeoutMs};
std::atomic<int64_t> limitAnswerBytes{PortalLimits::kDefaultMaxAnswerBytes};
}  // namespace

// Reaches exchanges started afterwards; one in flight keeps the values copied into its request.
void setPortalLimits(const PortalLimits& limits) {
    limitTimeoutMs.store(limits.timeoutMs);
    limitAnswerBytes.store(limits.maxAnswerBytes);
}

PortalLimits portalLimits() {
    PortalLimits limits;
    limits.timeoutMs = limitTimeoutMs.load();
    limits.maxAnswerBytes = limitAnswerBytes.load();
    return limits;
}

std::optional<HttpResponse> postPortalForm(const std::string& url, const PortalForm& form) {
    if (form.carriesSecret() && to_lowercase(url.substr(0, 8)) != "https://") {
        TLOG_ERROR << "Refusing to send a password to the portal without https: " << url
                   << " (portalUrlScheme must be https://)";
        return std::nullopt;
    }
    HttpRequest request;
    request.url = url;
    request.method = "POST";
    request.httpsOnly = form.carriesSecret();
    request.setUrlEncodedData(form.text());
    const PortalLimits limits = portalLimits();
    request.timeoutMs = limits.timeoutMs;
    request.maxFileSize = limits.maxAnswerBytes;
    const std::shared_ptr<std::atomic<bool>> abort = exchanges().enter();
    // Takes the flag out of the set on every return, and on an exception too. Declared after
    // abort, it is destroyed first, so its reference stays valid.
    struct Leave {
        const std::shared_ptr<std::atomic<bool>>& flag;
        ~Leave() { exchanges().leave(flag); }
    } leave{abort};
    request.abort = abort;
    std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
    if (!response && abort->load()) TLOG_ERROR << "Portal exchange aborted by shutdown: " << url;
    return response;
}

std::vector<std::string> answerLines(const std::string& body) {
    std::vector<std::string> lines;
    tokenize(body, "\n", lines);
    return lines;
}

}  // namespace telvo
