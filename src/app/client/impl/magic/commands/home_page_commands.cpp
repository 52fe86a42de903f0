/*
 * Stores, reads and follows the user's chosen start page. One file in the user data directory
 * holds the URL, and storing it requires the parameter, permission and content checks to pass
 * first. Reading goes through readUrlFromFile, which knows the skin's default and adapts the URL
 * to the scheme of the current request. Following the URL means rendering a redirect template,
 * with the session key appended only for targets that use it.
 */
#include "app/client/impl/magic/commands/home_page_commands.h"

#include <filesystem>

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/utelvo/htmldd/html_device_driver.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/event.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/http_utils.h"
#include "util/url_redact.h"
#include "util/util.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {
const char kFileName[] = "/homepage.txt";
const char kDiscoverPath[] = "/discover";
constexpr size_t kMaxUrlLength = 2048;
}  // namespace

bool ShowHomePageCommand::sessionKeyIsUsedAt(MagicContext& ctx, const std::string& target) {
    // The session's secret goes only where it is used: to the library's own pages, and to the
    // pages of a device whose installed driver demands the key (its manifest's
    // "require_session_key"), which check it. A device whose pages do not ask for it, and any web
    // site, never see it.
    if (!ctx.isAllowedReturnUrl(target)) return false;
    if (MagicCommand::isMagic(target) || MagicCommand::isHostedMagic(target)) return true;
    std::shared_ptr<UTelvoManifest> manifest;
    int code = 0;
    std::string text;
    // A manifest that cannot be read counts as one that does not demand the key, so the key is
    // withheld.
    return UTelvoManifestHelper::readManifest(target, manifest, code, text) && manifest && manifest->requireSessionKey();
}

ShowHomePageCommand::ShowHomePageCommand() : MagicCommand("/show_home_page", "Show home page", "redirect.tpt", false) {}

bool ShowHomePageCommand::findHomePageFile(MagicContext& ctx, std::string& path) {
    (void)ctx;
    std::string dir;
    if (!Environment::userDataDir(dir)) return false;
    path = dir + kFileName;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present: readUrlFromFile
    // then tries to read it and does not turn to the skin's default.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    return !ec && std::filesystem::exists(status);
}

bool ShowHomePageCommand::addPrefix(MagicContext& ctx, std::string& url) {
    std::string scheme;
    if (!HttpUtils::extractPrefixFromUrl(ctx.getUrl(), scheme)) return false;
    std::string rest;
    HttpUtils::stripPrefixFromUrl(url, rest);
    url = scheme + "://" + rest;
    return true;
}

bool ShowHomePageCommand::readUrlFromFile(MagicContext& ctx, std::string& url) {
    std::string path;
    if (findHomePageFile(ctx, path)) {
        std::string content;
        std::string reason;
        // A file that exists but cannot be read ends the search without trying the skin's default;
        // ShowHomePageCommand then goes to the discovery page.
        if (!readFileReporting(path, content, &reason)) {
            TLOG_WARN << "Could not read homepage file";
            return false;
        }
        url = strip(content, " \t\r\n");
        TLOG_TRACE << "Got URL from homepage file: " << redactUrl(url);
        return addPrefix(ctx, url);
    }
    const bool found = ctx.readTemplateFile("homepage.txt", url);
    // Runs even when no default was read, so url may hold a mere scheme when false is returned.
    // Callers must not use it then; ReadHomePageJson clears it.
    addPrefix(ctx, url);
    return found;
}

bool ShowHomePageCommand::execute(MagicContext& ctx) {
    std::string target;
    if (!readUrlFromFile(ctx, target)) {
        TLOG_TRACE << "No homepage, showing discover page";
        target = ctx.magicPrefix() + kDiscoverPath;
    }
    std::string key;
    if (ctx.params().get("session_key", key) && sessionKeyIsUsedAt(ctx, target)) {
        target += target.find('?') == std::string::npos ? "?" : "&";
        target += "session_key=" + HttpUtils::urlencode(key);
    }
    ctx.params().set("url", target, false);
    ctx.params().set("_url", target, false);
    return render(ctx);
}

SetHomePageCommand::SetHomePageCommand() : MagicCommand("/set_home_page", "Set Telvo home page", "set_home_page.tpt", true) {
    addMandatoryParameter("url");
    markStateChanging();
}

bool SetHomePageCommand::isStorableUrl(const std::string& url) {
    if (url.size() > kMaxUrlLength) return false;
    for (const char c : url) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, hence below 0x20, and
        // be refused as a control character.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\') return false;
    }
    return true;
}

bool SetHomePageCommand::execute(MagicContext& ctx) {
    if (Configuration::instance->enablePrivateMode(false)) return true;
    // With a callback the answer is for a script, refusals included.
    if (ctx.params().isset("callback")) ctx.answerErrorsAsJsonp();
    if (!validateMandatoryInput(ctx)) return true;
    if (!ctx.mayChangeState()) {
        ctx.refuseStateChange();
        return true;
    }
    const std::string url = ctx.params().get("url");
    if (!isStorableUrl(url)) {
        TLOG_WARN << "Home page refused: too long, or a control character or backslash in it";
        // The refused URL may be very long, so at most its first 200 bytes go into the error.
        ctx.handleError(Event::INVALID_URL, url.substr(0, 200), "", "");
        return true;
    }
    std::string dir;
    if (!Environment::userDataDir(dir)) return false;
    const std::string path = dir + kFileName;
    std::string unused;
    // With create_only an existing home page is kept; without it the file is replaced. The path
    // returned here equals the one built above and is not needed.
    if (!ShowHomePageCommand::findHomePageFile(ctx, unused) || !ctx.params().isset("create_only")) {
        std::string reason;
        if (!writeFileAtomically(path, url, 0644, &reason)) {
            TLOG_ERROR << "Could not write telvo home page file: " << reason;
        }
    }
    if (ctx.params().isset("callback")) {
        ctx.renderJsonpTemplate("set_home_page_jsonp.tpt");
    } else {
        render(ctx);
    }
    return true;
}

ReadHomePageJson::ReadHomePageJson()
    : MagicCommand("/read_homepage_jsonp", "Returns json object with homepage", "", true) {}

bool ReadHomePageJson::execute(MagicContext& ctx) {
    std::string url;
    // Without a home page the answer is still a valid object, holding an empty string.
    if (!ShowHomePageCommand::readUrlFromFile(ctx, url)) url.clear();
    ctx.writeJsonp("{ \"homepage\": " + MagicContext::jsonString(url) + " }");
    return true;
}

}  // namespace telvo
