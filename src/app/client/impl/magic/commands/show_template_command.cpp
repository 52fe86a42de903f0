#include "app/client/impl/magic/commands/show_template_command.h"

#include <cctype>

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {
constexpr int kMissingParameters = 2000002;
}  // namespace

ShowTemplateMagicCommand::ShowTemplateMagicCommand() : MagicCommand("/show_template", "Show template", "", true) {
    addMandatoryParameter("name");
}

bool ShowTemplateMagicCommand::execute(MagicContext& ctx) {
    if (!validateMandatoryInput(ctx)) return true;
    std::string dir;
    CommonEnvironment* env = Environment::accessInstance(false);
    if (env == nullptr || !env->getTemplateDirectory(dir)) {
        TLOG_ERROR << "Could not get template directory";
        return false;
    }
    const std::string name = ctx.params().get("name");
    if (!MagicContext::isValidUserPath(name)) return false;
    // Names beginning with '_' are the ones commands and the page engine set (error texts, the
    // redirect target, messages...): a request may not give them to a template, nor reach them
    // through a name that starts with anything but a letter or digit (" _x", "._x"). Kept are the
    // two the request context set itself: the joined magic session's id and the hosted-plugin mark.
    MagicSimpleMap& simple = ctx.params().getSimpleParameters();
    std::string ownId;
    const bool hasSession = ctx.getSessionId(ownId);
    for (auto it = simple.begin(); it != simple.end();) {
        const bool own = (it->first == "_session_id" && hasSession && it->second == ownId) ||
                         (it->first == "_hosted_plugin" && MagicCommand::isHostedMagic(ctx.getUrl()));
        if (!own && (it->first.empty() || !std::isalnum(static_cast<unsigned char>(it->first[0])))) {
            it = simple.erase(it);
        } else {
            ++it;
        }
    }
    ctx.renderPluginTemplate(name);
    return true;
}

ShowImageCommand::ShowImageCommand() : MagicCommand("/show_image", "Show image with specified name", "", false) {}

bool ShowImageCommand::execute(MagicContext& ctx) {
    // The help page lists this page: opened from there, without a name, the user gets the page
    // that says what is missing instead of a failed request.
    if (!ctx.params().isset("name")) {
        ctx.handleError(kMissingParameters, "name", "", "");
        return true;
    }
    return ctx.readPluginImageFileToContext(ctx.params().get("name"));
}

}  // namespace telvo
