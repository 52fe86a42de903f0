#include "app/client/impl/magic/commands/login_commands.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/client/impl/magic/commands/profile_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/configuration.h"
#include "base/log.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"
#include "util/http_utils.h"

// The login form and logout log apart from the login action.
TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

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
    // The password reset is a state change: a form of this page, with its form token.
    ctx.params().set("reset_action", ctx.magicPrefix() + ResetPasswordCommand().path(), false);
    return render(ctx);
}

bool PromptLoginCommand::lookupDefaultUserNames(std::vector<std::string>& names) {
    CertificateStore store;
    CertListUser users(store, true);
    users.listIds(names);
    return true;
}

void PromptLoginCommand::removeAllButGuest(std::vector<std::string>& names) {
    const bool hasGuest = std::find(names.begin(), names.end(), PerformLoginCommand::kGuestName) != names.end();
    names.clear();
    if (hasGuest) names.emplace_back(PerformLoginCommand::kGuestName);
}

// ---- logout ----

LogoutCommand::LogoutCommand() : MagicCommand("/logout", "End the current Session", "logout.tpt", false) {
    markStateChanging();
}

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
