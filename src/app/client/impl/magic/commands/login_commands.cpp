#include "app/client/impl/magic/commands/login_commands.h"

#include <json/json.h>

#include <algorithm>
#include <sstream>

#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

constexpr int kGenericLoginFail = 2000062;
constexpr int kSessionKeyInvalid = 2000060;  // the code of the page engine's refusal
const char kGuest[] = "guest";

// A logout may only send the user on to a page of this library's own scheme: anything else
// (another site, a script URL) would let any page that links here send the user anywhere.
bool isAllowedLogoutTarget(const std::string& url) {
    std::string scheme;
    std::string host;
    if (!HttpUtils::splitUrl(url, &scheme, &host, nullptr, nullptr, nullptr, nullptr, 0) || host.empty()) return false;
    for (const char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    const std::string own = Configuration::instance->urlScheme(false);
    return url.compare(0, own.size() + 3, own + "://") == 0 && scheme == own;
}

}  // namespace

void makeResponse(MagicContext& ctx, const Json::Value& value) {
    std::ostringstream out;
    out << value;
    ctx.writeJsonp(out.str());
}

bool mayChangeStateJsonp(MagicContext& ctx) {
    if (ctx.mayChangeState()) return true;
    ctx.refuseStateChange();
    Json::Value error;
    ctx.handleErrorJson(kSessionKeyInvalid, "", "", "", error);
    makeResponse(ctx, error);
    return false;
}

// ---- login form ----

PromptLoginCommand::PromptLoginCommand() : MagicCommand("/login/form", "Show the login form", "prompt_login.tpt", false) {}

bool PromptLoginCommand::execute(MagicContext& ctx) {
    ctx.startOrJoinSession();
    ctx.params().set("prev_url", path() + ctx.getSessionPropagationString(nullptr), false);
    std::vector<std::string> names;
    lookupDefaultUserNames(names);
    if (Configuration::instance->enablePrivateMode(false)) removeAllButGuest(names);
    ctx.params().set("emails", names);
    ctx.params().set("action", ctx.magicPrefix() + PerformLoginCommand().path(), false);
    return render(ctx);
}

bool PromptLoginCommand::lookupDefaultUserNames(std::vector<std::string>& names) {
    CertificateStore store;
    CertListUser users(store, true);
    users.listIds(names);
    return true;
}

void PromptLoginCommand::removeAllButGuest(std::vector<std::string>& names) {
    const bool hasGuest = std::find(names.begin(), names.end(), kGuest) != names.end();
    names.clear();
    if (hasGuest) names.emplace_back(kGuest);
}

// ---- login action ----

PerformLoginCommand::PerformLoginCommand()
    : MagicCommand("/login/execute", "Action for logging into telvo network", "perform_login.tpt", true) {
    addMandatoryParameter("email");
    addMandatoryParameter("password");
}

bool PerformLoginCommand::execute(MagicContext& ctx) {
    if (!mayChangeStateJsonp(ctx)) return true;
    ctx.startOrJoinSession();
    int code = 0;
    std::string text;
    MagicParameters& params = ctx.params();
    std::string email;
    const bool hasEmail = params.get("email", email);
    bool guest = false;
    if (hasEmail && email == kGuestEmail) {
        params.set("email", kGuest, false);
        guest = true;
    } else if (hasEmail && email == kGuest) {
        guest = true;
    }
    if (!guest && !validateMandatoryInputNoEmptyParams(ctx, code, text)) {
        Json::Value error;
        ctx.handleErrorJson(code, text, "", "", error);
        makeResponse(ctx, error);
        return true;
    }
    if (login(ctx, code, text)) {
        std::string redirect;
        params.get("redirect_url", redirect);
        TLOG_TRACE << "Logged in, redirecting to " << redirect;
        Json::Value answer(Json::objectValue);
        std::shared_ptr<SessionInterface> session = ctx.telvoSession();
        answer["session_key"] = session ? session->getSessionKey() : std::string();
        makeResponse(ctx, answer);
        return true;
    }
    if (code == 0) code = kGenericLoginFail;
    std::string previous;
    params.get("url", previous);
    Json::Value error;
    ctx.handleErrorJson(code, text, "", previous, error);
    makeResponse(ctx, error);
    return true;
}

bool PerformLoginCommand::login(MagicContext& ctx, int& code, std::string& text) {
    (void)text;
    std::shared_ptr<SessionInterface> session = ctx.telvoSession();
    if (!session) {
        TLOG_ERROR << "A login was requested without a session";
        return false;
    }
    const std::string email = ctx.params().get("email");
    const std::string password = ctx.params().get("password");
    if (session->login(email, password, code, true, nullptr, 0)) {
        TLOG_DEBUG << "Successfully logged in using profile " << email;
        render(ctx);
        return true;
    }
    if (code == Event::CERT_ID_NOT_FOUND) return tryCreateProfile(ctx, code, text);
    return false;
}

bool PerformLoginCommand::tryCreateProfile(MagicContext& ctx, int& code, std::string& text) {
    std::string host;
    if (!ctx.getBasestation(host)) {
        TLOG_ERROR << "Could not get basestation from context";
        return false;
    }
    const std::string email = ctx.params().get("email");
    const std::string password = ctx.params().get("password");
    PortalFacade portal(host);
    if (!portal.createClientProfileExistingUser(email, password, password, code, text)) {
        TLOG_ERROR << "Could not create profile for existing user " << email << ", ec=" << code;
        return false;
    }
    std::shared_ptr<SessionInterface> session = ctx.telvoSession();
    const bool loggedIn = session && session->login(email, password, code, true, nullptr, 0);
    if (!loggedIn) {
        TLOG_ERROR << "Could not login after account creation, ec=" << code;
    }
    return loggedIn;
}

// ---- logout ----

LogoutCommand::LogoutCommand() : MagicCommand("/logout", "End the current Session", "logout.tpt", false) {}

bool LogoutCommand::execute(MagicContext& ctx) {
    if (!ctx.mayChangeState()) {
        ctx.refuseStateChange();
        return true;
    }
    std::shared_ptr<SessionInterface> session = ctx.telvoSession();
    if (session && session->isLoggedIn()) session->logout();
    std::string url;
    if (ctx.params().get("url", url)) {
        if (isAllowedLogoutTarget(url)) {
            ctx.redirect(url);
            TLOG_DEBUG << "User logged out, session gracefully ended, redirecting";
            return true;
        }
        TLOG_WARN << "Not redirecting after logout to a URL outside this library's own pages";
    }
    ctx.params().set("login_url", PromptLoginCommand().path() + ctx.getSessionPropagationString(nullptr), false);
    render(ctx);
    TLOG_DEBUG << "User logged out, session gracefully ended";
    return true;
}

}  // namespace telvo
