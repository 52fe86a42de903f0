/*
 * Answers two small JSONP requests, each with an object of one member. The e-mail address comes
 * from the session and needs a logged-in user; the language comes from the environment and needs
 * no session.
 */
#include "app/client/impl/magic/commands/user_settings_commands.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/environment.h"
#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

ReadActiveUserJson::ReadActiveUserJson()
    : MagicCommand("/read_active_user_jsonp", "Returns json object with homepage", "", true) {}

bool ReadActiveUserJson::execute(MagicContext& ctx) {
    std::shared_ptr<SessionInterface> session = ctx.telvoSession();
    // Without a logged-in session nothing is written and the command fails, so a caller gets no
    // object with an empty address.
    if (!session || !session->isLoggedIn()) return false;
    std::string email;
    session->getLastUsedEmail(email);
    // The literal has no quotes around the value: jsonString has to supply them along with the
    // escaping.
    ctx.writeJsonp("{ \"email\": " + MagicContext::jsonString(email) + " }");
    return true;
}

ReadUserSettingsJson::ReadUserSettingsJson()
    : MagicCommand("/read_user_settings_jsonp", "Returns json object with 'hosts' array", "", true) {}

bool ReadUserSettingsJson::execute(MagicContext& ctx) {
    CommonEnvironment* env = Environment::accessInstance(false);
    // Falls back to "en" when there is no environment, so this command still answers.
    const std::string language = env != nullptr ? env->getLanguageSetting() : std::string("en");
    ctx.writeJsonp("{ \"language\": " + MagicContext::jsonString(language) + " }");
    return true;
}

}  // namespace telvo
