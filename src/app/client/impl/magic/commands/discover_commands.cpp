/*
 * Builds the page of devices found on the local network, together with the home page and recently
 * visited hosts. The second command is a gate in front of the first: it runs the same page for a
 * logged-in session and otherwise hands over to the login prompt. Both work on one request
 * context, whose parameters carry the values from one command to the next.
 */
#include "app/client/impl/magic/commands/discover_commands.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/client/impl/magic/commands/home_page_commands.h"
#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_history.h"
#include "app/client/impl/session/session_interface.h"
#include "comm/local_connection/local_discovery.h"

namespace telvo {

namespace {
const char kDescription[] = "Discover available local devices";
}  // namespace

DiscoverCommand::DiscoverCommand() : MagicCommand("/discover", kDescription, "discover.tpt", false) {}

bool DiscoverCommand::execute(MagicContext& ctx) {
    ctx.startOrJoinSession();
    MagicParameters& params = ctx.params();
    params.set("title", "Available local devices", false);
    std::set<std::string> found;
    LocalDiscovery::findAll(found);
    std::vector<std::string> devices(found.begin(), found.end());
    std::sort(devices.begin(), devices.end());
    params.set("devices", devices);
    std::string homepage;
    if (ShowHomePageCommand::readUrlFromFile(ctx, homepage)) params.set("homepage", homepage, false);
    std::vector<std::string> history;
    MagicHistory::accessInstance()->lastHosts(history, 5);
    params.set("history", history);
    return render(ctx);
}

DiscoverWithAclCommand::DiscoverWithAclCommand() : MagicCommand("/discover_acl", kDescription, "discover.tpt", true) {}

bool DiscoverWithAclCommand::execute(MagicContext& ctx) {
    ctx.params().set("acl", "jeps", false);
    ctx.startOrJoinSession();
    // A request without a session is treated as one that is not logged in.
    std::shared_ptr<SessionInterface> session = ctx.telvoSession();
    // The delegated command gets the same context, so the acl value set above is still among the
    // parameters when it renders the page.
    if (session && session->isLoggedIn()) return DiscoverCommand().execute(ctx);
    // Has to be set before the prompt runs, since the parameters are how the requested path
    // reaches it.
    ctx.params().set("url", "/discover_acl", false);
    return PromptLoginCommand().execute(ctx);
}

}  // namespace telvo
