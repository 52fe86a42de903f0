#include "app/client/impl/http_client/portal_request.h"

#include "base/configuration.h"
#include "base/log.h"
#include "util/http_client/curl/sync_http_client.h"
#include "util/http_utils.h"
#include "util/util.h"

TELVO_LOG_MODULE(APP);

namespace telvo {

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
        if (!out.empty()) out += '&';
        out += fields_[i].first + "=" + fields_[i].second;
    }
    return out;
}

std::string portalUrl(const std::string& portalHost, const std::string& path) {
    return Configuration::instance->portalUrlScheme(false) + portalHost + path;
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
    // An account answer is a few lines and a certificate: a larger one is refused as it arrives.
    request.maxFileSize = kMaxPortalAnswerBytes;
    // A redirect may only move within the portal, and never re-posts a password.
    request.redirects = form.carriesSecret() ? HttpRequest::Redirects::none : HttpRequest::Redirects::sameOrigin;
    request.setUrlEncodedData(form.text());
    return SyncHttpClient::httpRequest(request);
}

std::vector<std::string> answerLines(const std::string& body, std::vector<size_t>* offsets) {
    std::vector<std::string> lines;
    if (offsets != nullptr) offsets->clear();
    for (size_t start = 0; start < body.size();) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        if (end > start) {
            lines.push_back(body.substr(start, end - start));
            if (offsets != nullptr) offsets->push_back(start);
        }
        start = end + 1;
    }
    return lines;
}

}  // namespace telvo
