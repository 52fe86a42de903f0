/*
 * Gathers the values for two information pages and leaves their layout to the templates. The help
 * page is built from the command registry at each request, so a newly registered command appears
 * there unless it hides itself. The about page combines session, configuration and home page data.
 */
#include "app/client/impl/magic/commands/help_about_commands.h"

#include <vector>

#include "app/client/impl/magic/commands/home_page_commands.h"
#include "app/client/impl/magic/commands/language_commands.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/configuration.h"

namespace telvo {

HelpCommand::HelpCommand() : MagicCommand("/help", "Show help", "help.tpt", false) {}

bool HelpCommand::execute(MagicContext& ctx) {
    // Listed commands that change state are offered as forms, which post the page's form token.
    std::vector<MagicCommand*> commands;
    MagicCommandRegistry::instance()->getCommands(commands);
    // Both maps use the command's path as key: a listed command has its description in the first,
    // and a state-changing one also has an entry in the second. Hidden commands are in neither.
    MagicSimpleMap listed;
    MagicSimpleMap forms;
    for (const MagicCommand* command : commands) {
        if (command->hideInHelp()) continue;
        listed[command->path()] = command->description();
        if (command->changesState()) forms[command->path()] = "post";
    }
    ctx.params().set("support_url", Configuration::instance->urlWww(false), false);
    ctx.params().set("commands", listed);
    ctx.params().set("forms", forms);
    ctx.params().set("magic", ctx.magicPrefix(), false);
    return render(ctx);
}

AboutCommand::AboutCommand() : MagicCommand("/about", "Show version info and more", "about.tpt", false) {}

bool AboutCommand::execute(MagicContext& ctx) {
    // The page also holds the settings' forms, which post the page's form token.
    std::string email = "(not logged in)";
    std::shared_ptr<SessionInterface> session = ctx.telvoSession();
    // The null test comes first because a request may carry no session; email then keeps its
    // initial text.
    if (session && session->isLoggedIn()) session->getLastUsedEmail(email);
    ctx.params().set("email", email, false);
    ctx.params().set("domain", Configuration::instance->urlPortalDomain(false), false);
    std::string homePage;
    if (ShowHomePageCommand::readUrlFromFile(ctx, homePage)) ctx.params().set("homepage", homePage, false);
    // The path comes from the command object itself, so the form's target follows when that
    // command's path changes.
    ctx.params().set("home_page_action", ctx.magicPrefix() + SetHomePageCommand().path(), false);
    ctx.params().set("language_action", ctx.magicPrefix() + SetLanguageCommand().path(), false);
    return render(ctx);
}

}  // namespace telvo
