/*
 * Logs the session of a request in, if need be after having the portal create a missing profile,
 * and answers as a page or as JSONP. AccountAnswer decides the form of the answer from the request
 * when it is made, so it comes first in execute(); the state check, the session and the input
 * checks follow. login() reads the address and password from the request's parameters, so
 * execute() puts a replaced guest address back there. The shared code and text carry the reason of
 * a failure back to execute(), which answers it.
 */
#include "app/client/impl/magic/commands/login_commands.h"

#include <json/json.h>

#include <sstream>

#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/request_handler/post_data_receiver_interface.h"
#include "app/client/impl/session/session_interface.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

constexpr int kGenericLoginFail = 2000062;

// A form of the skin as a browser posts it: a POST without a callback and without the key.
bool isPostedForm(MagicContext& ctx) {
    // Without a receiver the request cannot be told to be a POST and is answered as JSONP.
    PostDataReceiverInterface* receiver = ctx.getPostDataReceiver();
    std::string callback;
    const bool hasCallback = ctx.params().get("callback", callback) && !callback.empty();
    return receiver != nullptr && receiver->isPostRequest() && !hasCallback && !ctx.params().isset("session_key");
}

}  // namespace

void makeResponse(MagicContext& ctx, const Json::Value& value) {
    std::ostringstream out;
    out << value;
    ctx.writeJsonp(out.str());
}

// page_ is settled here once, so parameters changed later do not switch the kind of answer. For a
// script the context is told too, as errors raised outside this class must take the same form.
AccountAnswer::AccountAnswer(MagicContext& ctx, std::string formPath, std::vector<std::string> carried)
    : ctx_(ctx), formPath_(std::move(formPath)), carried_(std::move(carried)), page_(isPostedForm(ctx)) {
    if (!page_) ctx_.answerErrorsAsJsonp();
}

bool AccountAnswer::mayChangeState() {
    if (ctx_.mayChangeState()) return true;
    ctx_.refuseStateChange();
    return false;
}

void AccountAnswer::error(int code, const std::string& text, const std::string& previousUrl) {
    if (!page_) {
        Json::Value error;
        ctx_.handleErrorJson(code, text, "", previousUrl, error);
        makeResponse(ctx_, error);
        return;
    }
    // Parameters that the request did not have are left out of the link rather than sent empty.
    MagicSimpleMap carried;
    for (const std::string& name : carried_) {
        std::string value;
        if (ctx_.params().get(name, value)) carried[name] = value;
    }
    ctx_.handleError(code, text, "", ctx_.magicPrefix() + formPath_ + ctx_.getSessionPropagationString(&carried));
}

void AccountAnswer::success(const Json::Value& value, const std::string& templateName) {
    if (!page_) {
        makeResponse(ctx_, value);
    } else if (!templateName.empty()) {
        ctx_.renderPluginTemplate(templateName);
    }
}

PerformLoginCommand::PerformLoginCommand()
    : MagicCommand("/login/execute", "Action for logging into telvo network", "perform_login.tpt", true) {
    addMandatoryParameter("email");
    addMandatoryParameter("password");
    markStateChanging();
}

bool PerformLoginCommand::execute(MagicContext& ctx) {
    AccountAnswer answer(ctx, PromptLoginCommand().path());
    if (!answer.mayChangeState()) return true;
    ctx.startOrJoinSession();
    int code = 0;
    std::string text;
    MagicParameters& params = ctx.params();
    std::string email;
    const bool hasEmail = params.get("email", email);
    bool guest = false;
    // With kGuestEmail the parameter becomes "guest", the name login() then reads; "guest" itself
    // stays as it is. A guest skips the input check below and so may come without a password.
    if (hasEmail && email == kGuestEmail) {
        params.set("email", kGuestName, false);
        guest = true;
    } else if (hasEmail && email == kGuestName) {
        guest = true;
    }
    if (!guest && !validateMandatoryInputNoEmptyParams(ctx, code, text)) {
        answer.error(code, text);
        return true;
    }
    std::string previous;
    params.get("url", previous);
    if (login(ctx, code, text)) {
        std::string redirect;
        params.get("redirect_url", redirect);
        TLOG_TRACE << "Logged in, redirecting to " << redirect;
        if (answer.page()) {
            // Back to the page that asked for the login; without one, the page rendered above.
            if (!previous.empty() && ctx.isAllowedReturnUrl(previous)) ctx.redirect(previous);
            return true;
        }
        Json::Value value(Json::objectValue);
        std::shared_ptr<SessionInterface> session = ctx.telvoSession();
        value["session_key"] = session ? session->getSessionKey() : std::string();
        answer.success(value, "");
        return true;
    }
    // A code of 0 means that no step named a reason: a request without a session, for instance, is
    // reported as 2000062.
    if (code == 0) code = kGenericLoginFail;
    answer.error(code, text, previous);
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
    // A missing certificate for that id is the one failure that leads to a new profile; any other
    // code goes back to execute() unchanged.
    if (code == Event::CERT_ID_NOT_FOUND) return tryCreateProfile(ctx, code, text);
    return false;
}

bool PerformLoginCommand::tryCreateProfile(MagicContext& ctx, int& code, std::string& text) {
    std::string host;
    // Failing here keeps CERT_ID_NOT_FOUND in code, so that is what execute() reports.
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
    // Calls the session directly instead of login(): a second CERT_ID_NOT_FOUND then ends in
    // failure and cannot start another profile creation.
    const bool loggedIn = session && session->login(email, password, code, true, nullptr, 0);
    if (!loggedIn) {
        TLOG_ERROR << "Could not login after account creation, ec=" << code;
        return false;
    }
    // The page of a login, as for a profile that was here already.
    render(ctx);
    return true;
}

}  // namespace telvo
