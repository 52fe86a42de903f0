#pragma once

// The library's client of the account portal: sign-up, password reset, and profiles made from
// certificate signing requests that the portal signs. One object per operation; every call
// blocks for one HTTPS form post.
//
//   telvo::PortalFacade portal(Configuration::instance->urlPortalHost(false));
//   int ec = 0;
//   std::string message;
//   if (!portal.signup(email, password, ec, message, std::string())) ... ec, message ...
//
// Event codes and messages are meaningful only when an operation answers false. Requests that
// carry a password go out only over https.

#include <memory>
#include <string>

namespace telvo {

class PortalFacadeImpl;

class PortalFacade {
public:
    explicit PortalFacade(const std::string& portalHost);
    ~PortalFacade();
    PortalFacade(const PortalFacade&) = delete;
    PortalFacade& operator=(const PortalFacade&) = delete;

    bool signup(const std::string& email, const std::string& password, int& ec, std::string& errorText,
                const std::string& sessionId);
    // Asks the portal to mail a password reset. Only once the portal accepted the request is the
    // user's local profile removed: a refused or failed request leaves it in place.
    bool requestPasswordReset(const std::string& email);
    bool createClientProfile(const std::string& email, const std::string& password, const std::string& token,
                             int& ec, std::string& errorText);
    bool createClientProfileExistingUser(const std::string& email, const std::string& keyPassword,
                                         const std::string& portalPassword, int& ec, std::string& errorText);
    bool createDevice(const std::string& email, const std::string& keyPassword, const std::string& portalPassword,
                      const std::string& description, std::string& hostname, int& ec, std::string& errorText);
    // Update checks are not offered by the portal: always false, nothing written.
    bool checkForUpdate(const std::string& product, const std::string& version, bool& available,
                        std::string& newVersion, int& ec, std::string& errorText);

private:
    std::unique_ptr<PortalFacadeImpl> impl_;
};

}  // namespace telvo
