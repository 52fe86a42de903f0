/*
 * Writes a page's text into the library's log and lists the log files for a page. The text passes
 * loggableText() before it is logged; the list is read from the logs directory on each request.
 */
#include "app/client/impl/magic/commands/log_commands.h"

#include <set>
#include <vector>

#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/file_utils.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

LogJsonCommand::LogJsonCommand() : MagicCommand("/log_jsonp", "Send a string to telvo log using jsonp", "", true) {
    addMandatoryParameter("level");
    addMandatoryParameter("string");
}

// The limit counts the bytes kept, so dropped characters use up none of it. The cast matters where
// char is signed: without it bytes from 0x80 up would be negative and UTF-8 text would be lost.
std::string LogJsonCommand::loggableText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (out.size() == kMaxTextLength) break;
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) out += c;
    }
    return out;
}

bool LogJsonCommand::execute(MagicContext& ctx) {
    ctx.answerErrorsAsJsonp();
    if (!validateMandatoryInput(ctx)) return true;
    const std::string level = ctx.params().get("level");
    const std::string text = "SELF_LOG: " + loggableText(ctx.params().getDecoded("string"));
    const struct {
        const char* name;
        LogMask::log_t mask;
    } levels[] = {{"trace", LogMask::trace},
                  {"debug", LogMask::debug},
                  {"info", LogMask::info},
                  {"warn", LogMask::warn},
                  {"error", LogMask::error}};
    // A level that matches no name logs nothing, and the script still gets the empty object.
    for (const auto& l : levels) {
        if (level == l.name) {
            TLOG(l.mask) << text;
            break;
        }
    }
    ctx.writeJsonp("{}");
    return true;
}

LogsCommand::LogsCommand() : MagicCommand("/logs", "Show log files", "logs.tpt", false) {}

bool LogsCommand::execute(MagicContext& ctx) {
    std::string dir;
    if (!Environment::userDataDir(dir)) return false;
    // The set hands the names to the template in sorted order.
    std::set<std::string> names;
    if (!listFilesInDir(names, dir + "/logs", "txt")) return false;
    ctx.params().set("logfiles", std::vector<std::string>(names.begin(), names.end()));
    ctx.params().set("title", "Show log files", false);
    ctx.params().set("magic", "telvo://self/logs", false);
    return render(ctx);
}

}  // namespace telvo
