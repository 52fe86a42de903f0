#pragma once

// Decides for one URL between a self page and a device page, and prepares what a device page
// needs: a logged-in session (else the login page) and a connection to the device, cached in
// the session. The answering itself is the subclass's: handleMagicRequest and handleError.

#include <memory>
#include <string>

namespace telvo {

class SessionInterface;
class UTelvoConnectionFactoryInterface;
class ConnectionFactory;
class AbstractRequestHandlerImpl;

struct ArhDependencyOverrides {
    std::shared_ptr<UTelvoConnectionFactoryInterface> utelvoConnectionFactory;
    std::shared_ptr<ConnectionFactory> connectionFactory;
};

// Self pages (the self host, or a hosted-plugin path) are answered by the page engine alone.
bool isSelfRequest(const std::string& url);

class AbstractRequestHandler {
public:
    AbstractRequestHandler(std::shared_ptr<SessionInterface> session, const char* url,
                           ArhDependencyOverrides* overrides);
    virtual ~AbstractRequestHandler();
    AbstractRequestHandler(const AbstractRequestHandler&) = delete;
    AbstractRequestHandler& operator=(const AbstractRequestHandler&) = delete;

    virtual bool handleMagicRequest(const char* url) = 0;
    virtual bool handleError(int eventCode, const char* url) = 0;

    bool handleRequest();
    const char* url() const;
    // <self prefix of url>/login/form?url=<url, percent-encoded>
    static bool createLoginUrl(std::string& out, const std::string& url);
    bool showLoginPage();
    bool connect();

private:
    std::unique_ptr<AbstractRequestHandlerImpl> impl_;
};

}  // namespace telvo
