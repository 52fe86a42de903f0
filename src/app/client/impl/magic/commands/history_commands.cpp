/*
 * Records visited hosts and reports the remembered ones to script code. Adding passes a fixed
 * order of checks: private mode, presence of the host, its form, then the right to change state.
 * The shared history is touched only after they have passed, while reading applies none of them.
 */
#include "app/client/impl/magic/commands/history_commands.h"

#include <vector>

#include "app/client/impl/magic/commands/show_template_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_history.h"
#include "base/configuration.h"
#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

HistoryAddCommand::HistoryAddCommand() : MagicCommand("/history_add", "", "", true) { markStateChanging(); }

bool HistoryAddCommand::isValidHost(const std::string& host) { return MagicHistoryImpl::isValidHost(host); }

bool HistoryAddCommand::imageTrue(MagicContext& ctx) {
    ctx.params().set("name", "logo.png", false);
    ShowImageCommand image;
    return image.execute(ctx);
}

bool HistoryAddCommand::execute(MagicContext& ctx) {
    // In private mode nothing is recorded, yet the page gets the same image as after a success,
    // and the parameters are not looked at.
    if (Configuration::instance->enablePrivateMode(false)) return imageTrue(ctx);
    std::string host;
    if (!ctx.params().get("host", host)) {
        TLOG_WARN << "No host specified";
        return false;
    }
    // Both refusals fail the request (the image does not load) and leave the history as it was.
    if (!isValidHost(host)) {
        // The rejected text stays out of the log; the message further down may print the host
        // because it has passed isValidHost by then.
        TLOG_WARN << "Refused to add a host to the history: not a host name or IP address";
        return false;
    }
    if (!ctx.mayChangeState()) {
        TLOG_WARN << "Refused to add " << host << " to the history: neither the session key nor a form of this library";
        return false;
    }
    TLOG_TRACE << "Adding " << host << " to history";
    MagicHistory::accessInstance()->visitHost(host);
    return imageTrue(ctx);
}

HistoryReadJsonCommand::HistoryReadJsonCommand()
    : MagicCommand("/history_read_jsonp", "Returns json object with 'hosts' array", "", true) {}

bool HistoryReadJsonCommand::execute(MagicContext& ctx) {
    std::vector<std::string> hosts;
    MagicHistory::accessInstance()->allHosts(hosts);
    std::string list;
    // The separator depends on whether the list is still empty, so no hosts give an empty array
    // and no comma leads or trails.
    for (const std::string& host : hosts) list += (list.empty() ? "" : ", ") + MagicContext::jsonString(host);
    ctx.writeJsonp("{ \"hosts\": [" + list + "] }");
    return true;
}

}  // namespace telvo
