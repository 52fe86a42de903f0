#include "app/client/impl/magic/commands/install_commands.h"

#include <string>

#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

bool installBundle(const std::string& url) {
    (void)url;
    return false;
}

InstallSkinJsonCommand::InstallSkinJsonCommand() : MagicCommand("/install_skin", "Set language using jsonp", "", true) {
    addMandatoryParameter("url");
}

bool InstallSkinJsonCommand::execute(MagicContext& ctx) {
    if (!validateMandatoryInput(ctx)) return true;
    if (!mayChangeStateJsonp(ctx)) return true;
    std::string dataDir;
    if (!Environment::userDataDir(dataDir)) return false;
    const int status = installBundle(ctx.params().get("url")) ? 1 : 0;
    ctx.writeJsonp("{ \"status\": " + std::to_string(status) + " }");
    return true;
}

}  // namespace telvo
