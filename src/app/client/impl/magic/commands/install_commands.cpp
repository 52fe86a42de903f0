#include "app/client/impl/magic/commands/install_commands.h"

#include <string>

#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/utelvo/htmldd/html_dd_manager.h"
#include "app/client/impl/utelvo/htmldd/html_device_driver_descriptor.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

bool installBundle(const std::string& url) {
    (void)url;
    return false;
}

InstallHtmlDdCommand::InstallHtmlDdCommand()
    : MagicCommand("/install_html_dd", "Installs html dd", "install_html_dd.tpt", true) {
    addMandatoryParameter("host");
    addMandatoryParameter("session_key");
}

bool InstallHtmlDdCommand::execute(MagicContext& ctx) {
    ctx.answerErrorsAsJsonp();
    if (!validateMandatoryInput(ctx)) return true;
    // Any page shown in the web view can ask for this URL: only the application, which knows the
    // session's key, may make the library download and unpack a bundle. A wrong key gets no answer.
    std::string key;
    ctx.params().get("session_key", key);
    std::shared_ptr<SessionInterface> session = ctx.telvoSession();
    if (!session || key.empty() || !session->checkSessionKey(key)) {
        TLOG_WARN << "Refused /install_html_dd: the session key does not match";
        return false;
    }
    // The host becomes the download location and the bundle's directory name: a plain host name
    // only, checked before it reaches either.
    const std::string host = ctx.params().get("host");
    bool success = false;
    if (!HttpUtils::isSafeHostName(host)) {
        TLOG_WARN << "Refused to install an html dd for a host that is no plain host name";
    } else {
        std::string dataDir;
        if (!Environment::userDataDir(dataDir)) return false;
        const auto descriptor = HtmlDeviceDriverDescriptor::createForUrl("ignore://" + host, std::string());
        int code = 0;
        std::string text;
        bool installed = false;
        success = HtmlDDManager::installDriverBundle(dataDir, descriptor, code, text, installed);
        if (!success) {
            TLOG_WARN << "Installing the html dd of " << host << " failed, ec=" << code;
        }
    }
    ctx.params().set("success", success ? "true" : "false", false);
    // Only a checked callback reaches a skin template that wraps the answer in one.
    ctx.renderJsonpTemplate(templateName());
    return true;
}

InstallSkinJsonCommand::InstallSkinJsonCommand() : MagicCommand("/install_skin", "Set language using jsonp", "", true) {
    addMandatoryParameter("url");
    markStateChanging();
}

bool InstallSkinJsonCommand::execute(MagicContext& ctx) {
    ctx.answerErrorsAsJsonp();
    if (!validateMandatoryInput(ctx)) return true;
    if (!ctx.mayChangeState()) {
        ctx.refuseStateChange();
        return true;
    }
    std::string dataDir;
    if (!Environment::userDataDir(dataDir)) return false;
    const int status = installBundle(ctx.params().get("url")) ? 1 : 0;
    ctx.writeJsonp("{ \"status\": " + std::to_string(status) + " }");
    return true;
}

}  // namespace telvo
