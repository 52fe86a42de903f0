#include "app/client/impl/magic/commands/login_commands.h"

#include <json/json.h>

#include <sstream>

#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

constexpr int kGenericLoginFail = 2000062;
constexpr int kSessionKeyInvalid = 2000060;  // the code of the page engine's refusal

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
        params.set("email", kGuestName, false);
        guest = true;
    } else if (hasEmail && email == kGuestName) {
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

}  // namespace telvo
