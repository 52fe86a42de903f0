/*
 * Carries out account actions against a portal host: sign-up, password reset, and creation of
 * client and device profiles. PortalFacade forwards sign-up and reset to PortalFacadeImpl, which
 * posts a form and interprets the answer; for each profile it builds a producer that does the work
 * in createProfile. The impl object holds just the portal host, so calls share no other state
 * here. A reset also removes the local profile, but only after the portal has accepted the
 * request.
 */
#include "app/client/impl/http_client/portal_facade.h"

#include "app/client/impl/http_client/portal_request.h"
#include "app/client/impl/http_client/profile_producer.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"
#include "util/util.h"

TELVO_LOG_MODULE(APP);

namespace telvo {

class PortalFacadeImpl {
public:
    explicit PortalFacadeImpl(const std::string& portalHost) : portalHost_(portalHost) {}

    bool signup(const std::string& email, const std::string& password, int& ec, std::string& errorText,
                const std::string& sessionId) {
        // The default for failures without a more specific code. It is not reset on success, so ec
        // is meaningful only when false is returned.
        ec = portal_event::INTERNAL_ERROR;
        PortalForm form;
        form.add("email", email).add("password", password, true);
        if (!sessionId.empty()) form.add("sessionid", sessionId, true);
        auto response = postPortalForm(portalUrl(portalHost_, Configuration::instance->urlSignup(false)), form);
        // No response, a status outside 200-299 and a body without usable lines all end up as an
        // empty list, and so share one error exit. After that exit, a non-empty list proves that
        // response is set.
        const std::vector<std::string> lines =
            response && response->status >= 200 && response->status <= 299 ? answerLines(response->body)
                                                                            : std::vector<std::string>();
        // An answer of blank lines says as little as no answer.
        if (lines.empty()) {
            errorText = "Empty response from server.";
            TLOG_ERROR << "parse failed: " << errorText;
            return false;
        }
        TLOG_DEBUG << "Got response from signup server: " << printableExcerpt(response->body);
        int code = 0;
        // The first line must be a decimal status, and the second, if present, is the message. An
        // answer of "3" followed by a text line yields code 3 and that text.
        if (!parseDecimalInt(lines[0], code)) {
            ec = portal_event::PORTAL_LOGIN_FAILURE;
            TLOG_ERROR << "Malformed status code from server: " << printableExcerpt(lines[0]);
            return false;
        }
        errorText = lines.size() > 1 ? printableExcerpt(lines[1]) : std::string();
        if (code == 0) {
            TLOG_TRACE << "Successfully requested account creation for user " << email;
            return true;
        }
        // Portal codes count from 1 and the table from 0: code 3 reads codes[2],
        // EMAIL_ADDRESS_IN_USE, while 4 and 5 both become SYSTEM_ERROR. A code outside this range,
        // such as 6 or -1, would index past the table and keeps INTERNAL_ERROR instead.
        if (code >= 1 && code <= 5) {
            static const int codes[] = {portal_event::INTERNAL_ERROR, portal_event::INVALID_EMAIL_ADDRESS,
                                        portal_event::EMAIL_ADDRESS_IN_USE, portal_event::SYSTEM_ERROR,
                                        portal_event::SYSTEM_ERROR};
            ec = codes[code - 1];
            TLOG_ERROR << "Sign up failed - portal error code " << code << " (telvo ec " << ec << "): " << errorText;
            return false;
        }
        TLOG_ERROR << "Unexpected error " << code << " from server: " << errorText;
        return false;
    }

    // The result tells whether the portal accepted the request. Failing to remove the local
    // profile afterwards is only logged, and the answer is still true.
    bool requestPasswordReset(const std::string& email) {
        const std::string url = portalUrl(portalHost_, Configuration::instance->urlReset(false));
        PortalForm form;
        form.add("email", email);
        auto response = postPortalForm(url, form);
        TLOG_TRACE << "Sent password reset request for user " << email << " to " << url;
        if (!response || response->status < 200 || response->status > 299) {
            TLOG_WARN << "The portal did not accept the password reset for '" << email
                      << "'; the local certificate and private key are kept";
            return false;
        }
        // The old key is useless once the portal resets the password; until then it is the
        // user's only profile.
        if (removeLocalProfile(email)) {
            TLOG_INFO << "Removed certificate and private key for '" << email << "'";
        } else {
            TLOG_WARN << "Could not remove certificate and private key for '" << email << "'";
        }
        return true;
    }

private:
    // Through the store's index: only a profile listed under exactly this id goes.
    static bool removeLocalProfile(const std::string& email) {
        std::string dataDir;
        if (!Environment::accessInstance(false)->getTelvoUserDataDir(dataDir,
                                                                       Configuration::instance->dataDir(false))) {
            TLOG_ERROR << "Could not access Telvo data directory";
            return false;
        }
        CertificateStore store(dataDir);
        CertListUser users(store, true);
        // Anything other than ok counts as not removed, which the caller turns into a warning.
        return users.removeCert(email) == CertFileCache::ok;
    }

    std::string portalHost_;

    // Lets PortalFacade read portalHost_ when it builds the profile producers, which do not pass
    // through this class.
    friend class PortalFacade;
};

PortalFacade::PortalFacade(const std::string& portalHost) : impl_(new PortalFacadeImpl(portalHost)) {}

PortalFacade::~PortalFacade() = default;

bool PortalFacade::signup(const std::string& email, const std::string& password, int& ec, std::string& errorText,
                          const std::string& sessionId) {
    return impl_->signup(email, password, ec, errorText, sessionId);
}

bool PortalFacade::requestPasswordReset(const std::string& email) { return impl_->requestPasswordReset(email); }

bool PortalFacade::createClientProfile(const std::string& email, const std::string& password,
                                       const std::string& token, int& ec, std::string& errorText) {
    // The producer lives for this one call, and ec and errorText are whatever createProfile
    // reports. This variant proves the user by token; the next one takes a portal password, kept
    // apart from the password for the key.
    TokenClientProfileProducer producer(impl_->portalHost_, email, password, token);
    return producer.createProfile(ec, errorText);
}

bool PortalFacade::createClientProfileExistingUser(const std::string& email, const std::string& keyPassword,
                                                   const std::string& portalPassword, int& ec,
                                                   std::string& errorText) {
    UserPasswordClientProfileProducer producer(impl_->portalHost_, email, keyPassword, portalPassword);
    return producer.createProfile(ec, errorText);
}

bool PortalFacade::createDevice(const std::string& email, const std::string& keyPassword,
                                const std::string& portalPassword, const std::string& description,
                                std::string& hostname, int& ec, std::string& errorText) {
    UserPasswordDeviceProfileProducer producer(impl_->portalHost_, email, keyPassword, portalPassword, description);
    // The host name is generated along with the profile, so it can be asked for only after
    // createProfile has succeeded; on failure hostname stays as the caller passed it. The final
    // result is that of the host name query, so false can also mean that the profile exists but
    // its name could not be obtained.
    if (!producer.createProfile(ec, errorText)) return false;
    return producer.getGeneratedHostname(hostname);
}

bool PortalFacade::checkForUpdate(const std::string&, const std::string&, bool&, std::string&, int&, std::string&) {
    return false;
}

}  // namespace telvo
