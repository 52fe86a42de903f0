/*
 * Routes one URL to a page and, for a device page, first makes sure that a session and a
 * connection are there. handleRequest extracts the host, then sends self requests straight to the
 * subclass's handleMagicRequest and the rest through connect. A missing login ends in
 * showLoginPage, and the other failures in connect end in handleError with an event code. The host
 * that handleRequest stores is what connect looks up and dials, so connect relies on having been
 * reached through it.
 */
#include "app/client/impl/request_handler/abstract_request_handler.h"

#include <ctime>

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/utelvo/rpc_invoker.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/wiring/device_connections.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

class AbstractRequestHandlerImpl {
public:
    AbstractRequestHandler& owner;
    // Borrowed from the caller, so the string must outlive the handler. May be null: handleRequest
    // and showLoginPage then work with an empty URL, while connect needs it set.
    const char* url;
    // Empty until handleRequest has extracted it from the URL.
    std::string host;
    std::shared_ptr<SessionInterface> session;
    ArhDependencyOverrides* overrides;
};

// The path is tested before the host, so a hosted-plugin path counts as a self page under whatever
// host name it was asked for. The prefix is 21 characters long and something must follow it: the
// bare prefix falls through to the host comparison. A URL that can't be split is not a self
// request.
bool isSelfRequest(const std::string& url) {
    std::string host;
    std::string path;
    if (!HttpUtils::splitUrl(url, nullptr, &host, nullptr, &path, nullptr, nullptr, 0)) return false;
    static const std::string hosted = "/telvo/hosted_plugin/";
    if (path.compare(0, hosted.size(), hosted) == 0 && path.size() > hosted.size()) return true;
    return host == Configuration::instance->magicHostName(false);
}

AbstractRequestHandler::AbstractRequestHandler(std::shared_ptr<SessionInterface> session, const char* url,
                                               ArhDependencyOverrides* overrides)
    : impl_(new AbstractRequestHandlerImpl{*this, url, std::string(), std::move(session), overrides}) {}

// Defined here because the unique_ptr needs the complete impl type to delete it, and the header
// only declares that type.
AbstractRequestHandler::~AbstractRequestHandler() = default;

const char* AbstractRequestHandler::url() const { return impl_->url; }

bool AbstractRequestHandler::handleRequest() {
    const std::clock_t start = std::clock();
    const std::string url = impl_->url != nullptr ? impl_->url : "";
    // Logs from its destructor, so every return path below is timed. It holds a reference to
    // `url`, which is declared earlier and therefore outlives it.
    struct Duration {
        std::clock_t start;
        const std::string& url;
        ~Duration() {
            TLOG_DEBUG << "Handled request for " << redactUrl(url) << " in "
                       << static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC << " seconds";
        }
    } duration{start, url};
    // The scheme stays this request's own (pages, skins and links follow it); the process-wide
    // setting is not touched, so concurrent sessions never change each other's links.
    if (!HttpUtils::extractHostFromUrl(url, impl_->host) || impl_->host.empty()) {
        return handleError(Event::INVALID_URL, url.c_str());
    }
    if (isSelfRequest(url)) return handleMagicRequest(url.c_str());
    return connect();
}

bool AbstractRequestHandler::createLoginUrl(std::string& out, const std::string& url) {
    const std::string query = url.empty() ? std::string() : "?url=" + HttpUtils::urlencode(url);
    out = MagicContext::magicPrefix(url) + "/login/form" + query;
    return true;
}

bool AbstractRequestHandler::showLoginPage() {
    const std::string url = impl_->url != nullptr ? impl_->url : "";
    std::string login;
    createLoginUrl(login, url);
    // The login URL is answered within this same request, without a redirect, when the command is
    // registered.
    if (MagicCommandRegistry::instance()->getCommand("/login/form") != nullptr) return handleMagicRequest(login.c_str());
    // Without the login form in this build the answer is the page that sends the user to it.
    std::string scheme;
    if (!HttpUtils::extractPrefixFromUrl(url, scheme)) scheme = Configuration::instance->urlScheme(false);
    const std::string redirect = scheme + "://" + Configuration::instance->magicHostName(false) +
                                 "/show_error?event=" + std::to_string(Event::NOT_LOGGED_IN) +
                                 "&retryUrl=" + HttpUtils::urlencode(url);
    return handleMagicRequest(redirect.c_str());
}

bool AbstractRequestHandler::connect() {
    const std::string url = impl_->url;
    if (!impl_->session || !impl_->session->isLoggedIn()) return showLoginPage();
    RpcSessionAccess access = deviceRequestAccess(impl_->session);
    std::shared_ptr<UTelvoConnectionManager> cache = access.connections ? access.connections() : nullptr;
    if (cache && cache->getConnection(impl_->host)) return handleMagicRequest(url.c_str());
    std::shared_ptr<UTelvoLink> link;
    // Preset so that handleError still gets a code when there is no connect function, or when
    // connect yields no link and leaves the code alone.
    int code = Event::INTERNAL_ERROR;
    if (!access.connect || !access.connect(impl_->host, link, code) || !link) {
        return handleError(code, url.c_str());
    }
    if (!link->isOtherPeerMicroDevice()) {
        // Only micro devices serve pages; the connection is not kept.
        link->close();
        return handleError(Event::INVALID_URL, url.c_str());
    }
    // Must come before the page is handled: handleMagicRequest receives only the URL, not the
    // link. Later requests for the host then take the early return above.
    if (cache) cache->addConnection(impl_->host, std::make_shared<UTelvoGspConnection>(link, access.framingReadyWaitMs));
    TLOG_TRACE << "Handling authenticated user request in telvo in-browser webserver";
    return handleMagicRequest(url.c_str());
}

}  // namespace telvo
