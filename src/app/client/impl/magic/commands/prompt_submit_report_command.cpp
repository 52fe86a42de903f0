/*
 * Fills the parameters of the problem report page and renders it. Version, platform, user and STUN
 * text go in first, then the log file's path and its redacted tail. The session key collected at
 * the start is what later strips the log and the echoed request values, so it must be read before
 * either of them. A log file that is missing or cannot be read ends the command with false before
 * anything is rendered.
 */
#include "app/client/impl/magic/commands/prompt_submit_report_command.h"

#include <filesystem>
#include <list>
#include <sstream>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/stun/stun_client.h"
#include "util/url_redact.h"
#include "util/version.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

constexpr std::chrono::milliseconds PromptSubmitReportCommand::kStunLimit;

PromptSubmitReportCommand::PromptSubmitReportCommand()
    : MagicCommand("/prompt_submit_report", "Submit an error report and log files", "prompt_submit_report.tpt", false) {}

bool PromptSubmitReportCommand::execute(MagicContext& ctx) {
    ctx.startOrJoinSession();
    MagicParameters& params = ctx.params();
    params.set("support_url", Configuration::instance->urlSupport(false), false);
    std::ostringstream version;
    version << libraryVersion();
    params.set("plugin_version", version.str(), false);
    params.set("browser_info", "", false);
    CommonEnvironment* env = Environment::accessInstance(false);
    params.set("operating_system", env != nullptr ? env->getPlatformDisplayName() : std::string(), false);

    std::string email;
    std::vector<std::string> keys;
    std::shared_ptr<SessionInterface> session = ctx.telvoSession();
    // Without a session the e-mail stays empty and no session key is passed to redactText; the
    // page is still built.
    if (session) {
        session->getLastUsedEmail(email);
        keys.push_back(session->getSessionKey());
    }
    params.set("email", email, false);

    stun::StunClient::Options options;
    options.settingName = "stunServer";
    // The outcome is only turned into text: no result of the analysis makes this command return
    // false.
    const stun::AnalyzeSTUN analysis(Configuration::instance->stunServer(false), options, kStunLimit);
    std::ostringstream stun;
    stun << analysis;
    params.set("stun_results", stun.str(), false);

    std::list<Log::LogAdapterId> adapters;
    Log::getAdapters(adapters);
    std::string path;
    // The last adapter with a persistent name wins: names "", "a.log", "b.log" give "b.log".
    for (const Log::LogAdapterId& adapter : adapters) {
        if (!adapter.persistentName.empty()) path = adapter.persistentName;
    }
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing. This check
    // also runs in private mode, so the page needs an existing log file even when its content is
    // left out.
    if (path.empty() || !std::filesystem::exists(path, ec)) {
        TLOG_ERROR << "No such log file: " << path;
        return false;
    }
    params.set("logfilename", path, false);
    std::string log;
    // In private mode the file is not read and "log" is set to an empty string.
    if (!Configuration::instance->enablePrivateMode(false)) {
        if (!readFile(path, log)) {
            TLOG_ERROR << "Error reading log file " << path;
            return false;
        }
        // Redacted before the tail is cut, so that no secret is cut in two and half of it kept.
        log = redactText(log, keys);
        // Keeps the newest end of the log: at 1200000 bytes the first 200000 go. The cut counts
        // bytes, so the first line kept may be a partial one.
        if (log.size() > kMaxLogBytes) log.erase(0, log.size() - kMaxLogBytes);
    }
    params.set("log", log, false);
    // The page sends these to the support service: no secret leaves with them.
    for (const char* echoed : {"details", "error_code"}) {
        std::string value;
        // A value the request did not carry stays unset.
        if (params.get(echoed, value)) params.set(echoed, redactText(value, keys), false);
    }
    return render(ctx);
}

}  // namespace telvo
