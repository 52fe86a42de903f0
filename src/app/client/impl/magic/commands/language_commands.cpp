/*
 * Stores or removes the user's language preference for a page and for a script. Both commands hand
 * the request to store(), which finds the user data directory, checks the tag, asks whether the
 * request may change state and then writes or deletes the file. The Stored result tells the
 * command what is left to do: pass the failure on, stop because an answer is out already, or
 * answer with a template or an empty JSON object.
 */
#include "app/client/impl/magic/commands/language_commands.h"

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>

#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "base/event.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/topic/telvo_topic_service.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {
const char kTopic[] = "topicLangChanged";
constexpr size_t kMaxTagLength = 64;

// Plain ASCII ranges: the result does not depend on the locale, and a negative char is a valid
// argument.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Cuts the tag at each '-' and checks one subtag per round. "es-419" passes: "es" has 2 letters,
// and digits are allowed after the first subtag. "e-US" fails on the length of "e", and "en-"
// fails because the round after the '-' finds a subtag of length 0.
bool SetLanguageCommand::isValidLanguageTag(const std::string& tag) {
    if (tag.empty() || tag.size() > kMaxTagLength) return false;
    size_t start = 0;
    bool primary = true;
    while (true) {
        size_t end = tag.find('-', start);
        if (end == std::string::npos) end = tag.size();
        const size_t length = end - start;
        if (length < (primary ? 2u : 1u) || length > 8) return false;
        for (size_t i = start; i < end; ++i) {
            if (!isAlpha(tag[i]) && (primary || !isDigit(tag[i]))) return false;
        }
        if (end == tag.size()) return true;
        primary = false;
        start = end + 1;
    }
}

SetLanguageCommand::Stored SetLanguageCommand::store(MagicContext& ctx) {
    std::string dir;
    if (!Environment::userDataDir(dir)) return Stored::noDataDir;
    const std::string path = dir + "/language.txt";
    const std::string lang = ctx.params().get("lang");
    if (lang != "system" && !isValidLanguageTag(lang)) {
        TLOG_WARN << "Language refused: not a language tag";
        ctx.handleError(Event::UNSPECIFIED_APL_ERROR, "Invalid language tag", "", "");
        return Stored::refused;
    }
    if (!ctx.mayChangeState()) {
        ctx.refuseStateChange();
        return Stored::refused;
    }
    // Failures from here on go to the log; the caller still gets done and answers as usual.
    try {
        // ENOENT is no error here: without a file there is no preference left to remove.
        if (lang == "system") {
            // Only the file itself: whatever else may sit under that name is left alone.
            if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
                TLOG_ERROR << "Could not write language file: " << std::strerror(errno);
            }
        } else {
            std::string reason;
            if (!writeFileAtomically(path, lang, 0644, &reason)) {
                TLOG_WARN << "Language file not written: " << reason;
            }
            TelvoTopicService::accessInstance()->notify(kTopic, lang);
        }
    } catch (const std::exception& e) {
        TLOG_ERROR << "Could not write language file: " << e.what();
    }
    return Stored::done;
}

SetLanguageCommand::SetLanguageCommand() : MagicCommand("/set_lang", "Set language", "set_lang.tpt", true) {
    addMandatoryParameter("lang");
    markStateChanging();
}

bool SetLanguageCommand::execute(MagicContext& ctx) {
    if (!validateMandatoryInput(ctx)) return true;
    switch (store(ctx)) {
        case Stored::noDataDir: return false;
        case Stored::refused: return true;
        case Stored::done: break;
    }
    return render(ctx);
}

SetLangJsonCommand::SetLangJsonCommand() : MagicCommand("/set_lang_jsonp", "Set language using jsonp", "", true) {
    markStateChanging();
}

bool SetLangJsonCommand::execute(MagicContext& ctx) {
    // Set before store(), which answers a bad tag or a refusal itself.
    ctx.answerErrorsAsJsonp();
    switch (SetLanguageCommand::store(ctx)) {
        case SetLanguageCommand::Stored::noDataDir: return false;
        case SetLanguageCommand::Stored::refused: return true;
        case SetLanguageCommand::Stored::done: break;
    }
    ctx.writeJsonp("{}");
    return true;
}

}  // namespace telvo
