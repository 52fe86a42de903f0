#include "app/client/impl/tpt/tpt_template.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/html_escape.h"
#include "base/log.h"
#include "tpt/object.h"
#include "tpt/parse.h"
#include "util/http_utils.h"
#include "util/util.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace fs = std::filesystem;

namespace {

const char kPageHead[] = "<html><body><h1>An error occurred</h1><p>";
const char kPageTail[] =
    "</p><p>Please contact your device vendor for support and report this error. <a href=\""
    "javascript:history.back()\">Go back</a> or <a href=\"telvo://self/discover\">check for local devices</a>.";

// Error lines and pages reach the log only as bounded excerpts: a template from outside can make
// both as long as its own text.
constexpr std::size_t kLoggedErrorLine = 200;
constexpr std::size_t kLoggedPage = 2048;

// The self-page prefix used where no request gives one: the configured scheme and self host.
std::string defaultMagicPrefix() {
    const Configuration& config = *Configuration::instance;
    return config.urlScheme(false) + "://" + config.magicHostName(false);
}

bool allScalars(const TPT::Object& args, std::string& text) {
    for (const auto& a : args.array()) {
        if (!a || !a->isscalar()) return false;
        text += a->scalar();
    }
    return true;
}

// @link(...): the texts of its arguments as one link target, printed escaped for the attribute it
// stands in when it is a target pages may lead to, and left out when it is not.
bool linkFunction(std::ostream& os, TPT::Object& args) {
    std::string target;
    if (!allScalars(args, target)) return true;
    if (HttpUtils::isAllowedLinkTarget(target)) {
        os << htmlEscape(target);
    } else {
        TLOG_WARN << "A link target of a scheme pages do not lead to was left out of a page";
    }
    return false;
}

// @json(...): the texts of its arguments as one JSON string literal, quotes included, that stays
// inert in a page (< > & written as escapes).
bool jsonFunction(std::ostream& os, TPT::Object& args) {
    std::string text;
    if (!allScalars(args, text)) return true;
    os << jsonStringLiteral(text);
    return false;
}

}  // namespace

std::string TptTemplate::shownPath(const std::string& path) {
    // Relative to the skin or driver bundle the file belongs to (".../skins/<skin>/" or
    // ".../html_dd/<host>/" of the user data directory); any other file by its name alone.
    const fs::path file = fs::path(path).lexically_normal();
    std::string dir;
    if (Environment::userDataDir(dir)) {
        const fs::path base = fs::path(dir).lexically_normal();
        for (const char* folder : {"skins", "html_dd"}) {
            const fs::path relative = file.lexically_relative(base / folder);
            if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") continue;
            fs::path inside;
            for (auto it = std::next(relative.begin()); it != relative.end(); ++it) inside /= *it;
            if (!inside.empty()) return inside.generic_string();
        }
    }
    return file.filename().string();
}

void TptTemplate::render(TPT::Symbols& symbols, std::string& out, const std::string& includeDir) {
    std::error_code ec;
    fs::file_status status = fs::status(path_, ec);
    if (ec || !fs::exists(status)) {
        templateError("Could not find template: " + escapeHtml(shownPath(path_)), out);
        return;
    }
    TPT::Parser parser(path_.c_str(), symbols);
    parser.addfunction("link", linkFunction);
    parser.addfunction("json", jsonFunction);
    TPT::Limits limits;
    limits.maxwork = Configuration::instance->tptMaxWork(false);
    parser.setlimits(limits);
    std::ostringstream os;
    if (!includeDir.empty()) parser.addincludepath(includeDir.c_str());
    fs::path parent = fs::path(path_).parent_path();
    parser.addincludepath(parent.string().c_str());
    // A template without a directory part gets no "static" directory: that would be looked up
    // relative to the working directory.
    if (!parent.empty()) {
        fs::path staticDir = parent.parent_path() / "static";
        if (fs::exists(staticDir, ec)) parser.addincludepath(staticDir.string().c_str());
    }
    TLOG_DEBUG << "Rendering TPT document: " << path_ << ", include path: [" << includeDir << "], ["
               << parent.string() << "]";
    if (parser.run(os))
        dumpTptErrors(parser, out);
    else
        out = os.str();
}

void TptTemplate::dumpTptErrors(TPT::Parser& parser, std::string& out) {
    std::string message = "Error(s) when patching template " + escapeHtml(shownPath(path_));
    std::vector<std::string> errors;
    if (parser.geterrorlist(errors)) {
        message += ": <p><ul>\n";
        for (const std::string& e : errors) {
            message += "<li>" + escapeHtml(e) + "</li>\n";
            TLOG_ERROR << "Error when patching TPT template: " << printableExcerpt(e, kLoggedErrorLine);
        }
        message += "</ul></p>";
    }
    templateError(message, out);
}

void TptTemplate::templateError(const std::string& message, std::string& out) {
    out = kPageHead + message + kPageTail;
    TLOG_ERROR << "Template error: " << printableExcerpt(message, kLoggedPage) << " - document was:\n"
               << printableExcerpt(out, kLoggedPage);
}

std::string TptTemplate::supportUrl(int code, const std::string& details) {
    // The details are outside text: one encoded URL component.
    return defaultMagicPrefix() + "/prompt_submit_report?error_code=" + std::to_string(code) +
           "&details=" + HttpUtils::urlencode(details);
}

std::string TptTemplate::supportLink(int code, const std::string& details) {
    return "<a href=\"" + escapeHtml(supportUrl(code, details)) + "\">Support</a>";
}

std::string TptTemplate::escapeHtml(const std::string& text) { return htmlEscape(text); }

void TptTemplate::debugDumpTemplate(const std::string& path) {
    try {
        std::ifstream in;
        in.exceptions(std::ios::badbit);
        in.open(path);
        if (!in.is_open()) {
            TLOG_ERROR << "Could not open template " << path;
            return;
        }
        TLOG_DEBUG << "===== Dumping template " << path << ":";
        try {
            char line[1023];
            while (in.getline(line, sizeof line)) TLOG_DEBUG << "  " << line;
            // A line too long for the buffer leaves the stream failed: its first part is logged
            // and the dump ends there.
            if (in.fail() && !in.eof() && in.gcount() > 0) {
                TLOG_DEBUG << "  " << line;
            }
        } catch (const std::ios_base::failure& e) {
            TLOG_ERROR << "An error occurred when reading template data: " << e.what() << ". ";
            return;
        }
        TLOG_DEBUG << "===== (end of template dump)";
    } catch (const std::ios_base::failure& e) {
        TLOG_ERROR << "File error - " << path << ": " << e.what() << ". ";
    }
}

}  // namespace telvo
