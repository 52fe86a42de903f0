#include "app/client/impl/magic/commands/show_template_command.h"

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
