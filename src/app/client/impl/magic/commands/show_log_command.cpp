/*
 * Shows one file from the "logs" folder of the user data directory as a page. The requested name
 * is checked, joined to that folder and read whole into memory, then passed to the template as
 * text. Private mode, a bad name or an unreadable file ends the command with false before the page
 * parameters are set.
 */
#include <filesystem>

#include "app/client/impl/magic/commands/log_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/file_utils.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

ShowLogCommand::ShowLogCommand() : MagicCommand("/show_log", "Show a Telvo Log File", "show_log.tpt", true) {
    addMandatoryParameter("file");
}

bool ShowLogCommand::execute(MagicContext& ctx) {
    if (Configuration::instance->enablePrivateMode(false)) return false;
    if (!validateMandatoryInput(ctx)) return false;
    const std::string file = ctx.params().get("file");
    // The name comes from the request, so it has to pass this check before it becomes part of a
    // path.
    if (!MagicContext::isValidUserPath(file)) {
        TLOG_ERROR << "Invalid filename: " << file;
        return false;
    }
    std::string dir;
    if (!Environment::userDataDir(dir)) return false;
    // With the data directory "/d" and the file "a.log" this gives "/d/logs/a.log".
    const std::string path = dir + "/logs/" + file;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        TLOG_ERROR << "No such log file: " << path;
        return false;
    }
    std::string content;
    if (!readFile(path, content)) {
        TLOG_ERROR << "Error reading log file " << path;
        return false;
    }
    ctx.params().set("file", file, false);
    // Plain text: the page escapes it where it prints it.
    ctx.params().set("content", content, false);
    return render(ctx);
}

}  // namespace telvo
