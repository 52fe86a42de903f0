#include "app/client/impl/magic/commands/show_template_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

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

bool ShowImageCommand::execute(MagicContext& ctx) { return ctx.readPluginImageFileToContext(ctx.params().get("name")); }

}  // namespace telvo
