/*
 * Serves the forms for creating a profile and signing up, and carries out profile creation,
 * sign-up and password reset at the portal. Each form command passes its template the address of
 * the action, the minimum password length and the form's own address. The actions check that the
 * request may change state, start a reachability probe, join the session and check the input
 * before they call the portal. If the portal call fails, the probe decides whether the user reads
 * of a portal error or of a missing connection.
 */
#include "app/client/impl/magic/commands/profile_commands.h"

#include <json/json.h>

#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "app/common/connection/reachability_probe.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

constexpr int kPasswordTooShort = 2000003;
constexpr int kPortalLoginFailure = 2000009;
// Reported in place of the portal's own code when the probe did not succeed either.
constexpr int kNoInternetAccess = 2000049;
constexpr int kInvalidEmailAddress = 2000051;

std::string minimumPasswordLength() { return std::to_string(Configuration::instance->minimumPasswordLength(false)); }

// What the create-profile and sign-up actions both ask of their input.
bool validateAccountInput(MagicCommand& command, MagicContext& ctx, int& code, std::string& text) {
    if (!command.validateMandatoryInputNoEmptyParams(ctx, code, text)) {
        ctx.handleError(code, text, "", "");
        return false;
    }
    // A minimum of 0 or less turns the check off; it is tested first because a negative number
    // cast to size_t would become huge and refuse every password. With a minimum of 8, a password
    // of 7 bytes fails with code 2000003 and the text "8".
    const int minimum = Configuration::instance->minimumPasswordLength(false);
    if (minimum > 0 && ctx.params().get("password").size() < static_cast<size_t>(minimum)) {
        code = kPasswordTooShort;
        text = std::to_string(minimum);
        return false;
    }
    return true;
}

// How a create-profile request answers, with the way back to the form it came from (the form
// posts its own address as "prev_url").
AccountAnswer createProfileAnswer(MagicContext& ctx) {
    // Example: "/invite/form?x=1" is reduced to "/invite/form" and matches the invite form, so a
    // failure leads back there with token and email. An address that matches neither form falls
    // back to the existing-user form, which needs no parameters. The link is built from the
    // matching command's own path, so the posted text itself does not end up in it.
    std::string posted;
    ctx.params().get("prev_url", posted);
    std::string path;
    if (!HttpUtils::extractPathFromUrl(posted, path, false)) path = posted.substr(0, posted.find('?'));
    const PromptCreateProfileCommand token;
    const PromptCreateProfileInviteCommand invite;
    for (const MagicCommand* form : {static_cast<const MagicCommand*>(&token), static_cast<const MagicCommand*>(&invite)}) {
        if (path == form->path()) return AccountAnswer(ctx, form->path(), form->mandatoryParameters());
    }
    return AccountAnswer(ctx, PromptCreateProfileExistingUserCommand().path());
}

std::shared_ptr<ReachabilityProbe> startProbe(const std::string& host) {
    // Started ahead of the portal request, so that a result can be at hand when that request
    // fails.
    std::shared_ptr<ReachabilityProbe> probe = ReachabilityProbe::create(host);
    probe->start();
    return probe;
}

}  // namespace

// ---- forms ----

PromptCreateProfileCommand::PromptCreateProfileCommand()
    : PromptCreateProfileCommand("/install/form",
                                 "Show the form for creating a client profile (private key and certificate)",
                                 "prompt_create_profile.tpt") {}

// Shared with the invite form, which passes its own path and template and so demands token and
// email as well.
PromptCreateProfileCommand::PromptCreateProfileCommand(std::string path, std::string description,
                                                       std::string templateName)
    : MagicCommand(std::move(path), std::move(description), std::move(templateName), true) {
    addMandatoryParameter("token");
    addMandatoryParameter("email");
}

bool PromptCreateProfileCommand::execute(MagicContext& ctx) {
    ctx.startOrJoinSession();
    ctx.params().set("action", ctx.magicPrefix() + PerformCreateProfileCommand().path(), false);
    ctx.params().set("min_password_length", minimumPasswordLength(), false);
    if (!validateMandatoryInput(ctx)) return true;
    // createProfileAnswer() looks for this address in the posted form to find the way back; it
    // compares the path alone.
    ctx.params().set("prev_url", path() + ctx.getSessionPropagationString(nullptr), false);
    return render(ctx);
}

PromptCreateProfileInviteCommand::PromptCreateProfileInviteCommand()
    : PromptCreateProfileCommand("/invite/form",
                                 "Show the form for creating an invited client's profile (private key and certificate)",
                                 "prompt_create_profile_invite.tpt") {}

// No mandatory parameter is declared: without a token, createProfile() takes its existing-user
// branch.
PromptCreateProfileExistingUserCommand::PromptCreateProfileExistingUserCommand()
    : MagicCommand("/install/existing/form", "Create key/cert for existing user",
                   "prompt_create_profile_existing_user.tpt", false) {}

bool PromptCreateProfileExistingUserCommand::execute(MagicContext& ctx) {
    ctx.startOrJoinSession();
    ctx.params().set("action", ctx.magicPrefix() + PerformCreateProfileCommand().path(), false);
    ctx.params().set("min_password_length", minimumPasswordLength(), false);
    if (!validateMandatoryInput(ctx)) return true;
    ctx.params().set("prev_url", ctx.magicPrefix() + path(), false);
    return render(ctx);
}

PromptSignupCommand::PromptSignupCommand() : MagicCommand("/install/signup", "New user signup", "prompt_signup.tpt", false) {}

bool PromptSignupCommand::execute(MagicContext& ctx) {
    ctx.startOrJoinSession();
    ctx.params().set("action", ctx.magicPrefix() + PerformSignupCommand().path(), false);
    ctx.params().set("min_password_length", minimumPasswordLength(), false);
    if (!validateMandatoryInput(ctx)) return true;
    // Unlike profile creation, the sign-up action does not read this back: it names this form's
    // path itself.
    ctx.params().set("prev_url", ctx.magicPrefix() + path(), false);
    return render(ctx);
}

// ---- create profile ----

PerformCreateProfileCommand::PerformCreateProfileCommand()
    : MagicCommand("/install/execute",
                   "Action for creating private key and profile, shows greeting and target url / login link",
                   "perform_create_profile.tpt", true) {
    addMandatoryParameter("email");
    addMandatoryParameter("password");
    markStateChanging();
}

bool PerformCreateProfileCommand::validateInput(MagicContext& ctx, int& code, std::string& text) {
    return validateAccountInput(*this, ctx, code, text);
}

// The qualified name is needed: without telvo:: the call would find this member and recurse
// without end.
void PerformCreateProfileCommand::makeResponse(MagicContext& ctx, const Json::Value& value) {
    telvo::makeResponse(ctx, value);
}

bool PerformCreateProfileCommand::createProfile(MagicContext& ctx, int& code, std::string& text) {
    std::string host;
    if (!ctx.getBasestation(host)) return false;
    MagicParameters& params = ctx.params();
    const std::string email = params.get("email");
    const std::string password = params.get("password");
    std::string token;
    PortalFacade portal(host);
    bool created;
    // The token picks the portal call; an empty one counts as none, and the request is then
    // treated as that of an existing user.
    if (params.get("token", token) && !token.empty()) {
        created = portal.createClientProfile(email, password, token, code, text);
    } else {
        created = portal.createClientProfileExistingUser(email, password, password, code, text);
    }
    if (created) {
        TLOG_DEBUG << "Profile successfully created";
        return true;
    }
    ctx.handleError(code, text, "", "");
    return false;
}

bool PerformCreateProfileCommand::execute(MagicContext& ctx) {
    std::string host;
    if (!ctx.getBasestation(host)) return false;
    AccountAnswer answer = createProfileAnswer(ctx);
    if (!answer.mayChangeState()) return true;
    // Comes after the state check, so a refused request starts no probe.
    std::shared_ptr<ReachabilityProbe> probe = startProbe(host);
    ctx.startOrJoinSession();
    MagicParameters& params = ctx.params();
    // A request without a target gets the library's home page, under the scheme the request itself
    // used; the configured scheme steps in when none can be read from its URL.
    if (!params.isset("url")) {
        std::string scheme;
        if (!HttpUtils::extractPrefixFromUrl(ctx.getUrl(), scheme)) scheme = Configuration::instance->urlScheme(false);
        params.set("url", scheme + "://self/show_home_page", false);
    }
    int code = 0;
    std::string text;
    if (!validateInput(ctx, code, text)) {
        answer.error(code, text);
        return true;
    }
    if (createProfile(ctx, code, text)) {
        const std::string email = params.get("email");
        std::shared_ptr<SessionInterface> session = ctx.telvoSession();
        // Kept apart from code: the profile exists by now, so a failed login is logged and the
        // answer still says profile_created.
        int loginCode = 0;
        if (session && session->login(email, params.get("password"), loginCode, false, nullptr, 0)) {
            TLOG_DEBUG << "Successfully logged in using profile " << email;
        } else {
            TLOG_WARN << "Could not log in using newly created profile";
        }
        Json::Value value(Json::objectValue);
        value["profile_created"] = true;
        answer.success(value, templateName());
        TLOG_DEBUG << "PerformCreateProfileCommand succeeded";
    } else if (probe->succeeded()) {
        TLOG_DEBUG << "Signup/create profile failed";
        answer.error(code, text);
    } else {
        answer.error(kNoInternetAccess, "");
    }
    return true;
}

// ---- sign-up ----

PerformSignupCommand::PerformSignupCommand()
    : MagicCommand("/install/signup/execute",
                   "Action for creating private key and profile, shows greeting and target url / login link",
                   "signed_up.tpt", true) {
    addMandatoryParameter("email");
    addMandatoryParameter("password");
    markStateChanging();
}

bool PerformSignupCommand::validateInput(MagicContext& ctx, int& code, std::string& text) {
    return validateAccountInput(*this, ctx, code, text);
}

// Qualified for the same reason as in PerformCreateProfileCommand.
void PerformSignupCommand::makeResponse(MagicContext& ctx, const Json::Value& value) { telvo::makeResponse(ctx, value); }

bool PerformSignupCommand::signup(MagicContext& ctx, int& code, std::string& text) {
    std::string host;
    if (!ctx.getBasestation(host)) return false;
    std::string sessionId;
    // The result is not checked: the sign-up goes ahead without a session id too.
    ctx.getSessionId(sessionId);
    PortalFacade portal(host);
    if (!portal.signup(ctx.params().get("email"), ctx.params().get("password"), code, text, sessionId)) return false;
    TLOG_DEBUG << "Successfully sent signup message";
    return true;
}

bool PerformSignupCommand::execute(MagicContext& ctx) {
    AccountAnswer answer(ctx, PromptSignupCommand().path());
    if (!answer.mayChangeState()) return true;
    // Probes the configured portal host, not the context's: that one is first asked for in
    // signup(), where its absence counts as a failed sign-up and still gets an answer.
    std::shared_ptr<ReachabilityProbe> probe = startProbe(Configuration::instance->urlPortalHost(false));
    ctx.startOrJoinSession();
    int code = 0;
    std::string text;
    if (!validateInput(ctx, code, text)) {
        answer.error(code, text);
        return true;
    }
    if (signup(ctx, code, text)) {
        Json::Value value(Json::objectValue);
        value["signup"] = true;
        answer.success(value, templateName());
        TLOG_DEBUG << "Sent signup mail";
    } else if (probe->succeeded()) {
        TLOG_DEBUG << "Signup failed";
        // A skin without a portal host leaves no code: reported as a failure of the portal login.
        answer.error(code != 0 ? code : kPortalLoginFailure, text);
    } else {
        answer.error(kNoInternetAccess, "");
    }
    return true;
}

// ---- password reset ----

ResetPasswordCommand::ResetPasswordCommand() : MagicCommand("/reset", "Reset password", "signed_up.tpt", true) {
    addMandatoryParameter("email");
    markStateChanging();
}

// Splits at the single '@' and checks both sides. "@b" has nothing before the '@', "a@b@c" has two
// of them, and "a@b..c" has an empty label in the domain, so all three are refused. A length of
// 254 is allowed, 255 is not.
bool ResetPasswordCommand::isValidAccountAddress(const std::string& email) {
    if (email.empty() || email.size() > 254) return false;
    const size_t at = email.find('@');
    if (at == 0 || at == std::string::npos || email.find('@', at + 1) != std::string::npos) return false;
    for (size_t i = 0; i < at; ++i) {
        const unsigned char c = static_cast<unsigned char>(email[i]);
        // Leaves the bytes 0x21 to 0x7e, less a few: spaces, control characters and non-ASCII text
        // are refused. Path separators are kept out because the address selects a profile for
        // removal.
        if (c <= 0x20 || c >= 0x7f || c == '/' || c == '\\' || c == '"' || c == '<' || c == '>') return false;
    }
    const std::string domain = email.substr(at + 1);
    return HttpUtils::isSafeHostName(domain) && domain.find("..") == std::string::npos && domain.front() != '.' &&
           domain.back() != '.';
}

// Makes no AccountAnswer, unlike profile creation and sign-up: a refusal or an error goes straight
// through the context, without a link back to a form.
bool ResetPasswordCommand::execute(MagicContext& ctx) {
    std::string host;
    if (!ctx.getBasestation(host)) return false;
    if (!ctx.mayChangeState()) {
        ctx.refuseStateChange();
        return true;
    }
    std::shared_ptr<ReachabilityProbe> probe = startProbe(host);
    ctx.startOrJoinSession();
    if (!validateMandatoryInput(ctx)) return true;
    const std::string email = ctx.params().get("email");
    // The address names the profile the portal client removes once the reset is accepted.
    if (!isValidAccountAddress(email)) {
        TLOG_WARN << "Password reset refused for an address that is no account address";
        ctx.handleError(kInvalidEmailAddress, "", "", "");
        return true;
    }
    PortalFacade portal(host);
    if (portal.requestPasswordReset(email)) return render(ctx);
    // requestPasswordReset() hands back no code, so the probe alone picks one: 2000009 when it
    // succeeded, 2000049 when it did not.
    ctx.handleError(probe->succeeded() ? kPortalLoginFailure : kNoInternetAccess, "", "", "");
    return true;
}

}  // namespace telvo
