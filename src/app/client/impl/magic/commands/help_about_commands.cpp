#include "app/client/impl/magic/commands/help_about_commands.h"

#include <vector>

#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/configuration.h"

namespace telvo {

HelpCommand::HelpCommand() : MagicCommand("/help", "Show help", "help.tpt", false) {}

bool HelpCommand::execute(MagicContext& ctx) {
    std::vector<MagicCommand*> commands;
    MagicCommandRegistry::instance()->getCommands(commands);
    MagicSimpleMap listed;
    for (const MagicCommand* command : commands) {
        if (!command->hideInHelp()) listed[command->path()] = command->description();
    }
    ctx.params().set("support_url", Configuration::instance->urlWww(false), false);
    ctx.params().set("commands", listed);
    ctx.params().set("magic", ctx.magicPrefix(), false);
    return render(ctx);
}

AboutCommand::AboutCommand() : MagicCommand("/about", "Show version info and more", "about.tpt", false) {}

bool AboutCommand::execute(MagicContext& ctx) {
    std::string email = "(not logged in)";
    std::shared_ptr<SessionInterface> session = ctx.telvoSession();
    if (session && session->isLoggedIn()) session->getLastUsedEmail(email);
    ctx.params().set("email", email, false);
    ctx.params().set("domain", Configuration::instance->urlPortalDomain(false), false);
    return render(ctx);
}

}  // namespace telvo
