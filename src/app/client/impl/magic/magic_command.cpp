/*
 * Gives the commands their common checks and their template rendering. The checks come in two
 * kinds: those with code and text parameters only tell the caller what is wrong, while the short
 * validateMandatoryInput and readPortParameter also answer the request through handleError. After
 * a false from the second kind the command must not answer again.
 */
#include "app/client/impl/magic/magic_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {
constexpr int kEmptyParameter = 2000064;
constexpr int kInvalidPortNumber = 2000016;
const std::string kHostedPrefix = "/telvo/hosted_plugin/";
}  // namespace

MagicCommand::MagicCommand(std::string path, std::string description, std::string templateName, bool hideInHelp)
    : path_(std::move(path)),
      description_(std::move(description)),
      templateName_(std::move(templateName)),
      hideInHelp_(hideInHelp) {}

bool MagicCommand::render(MagicContext& ctx) {
    ctx.renderPluginTemplate(templateName_);
    return true;
}

// The name is kept in the command itself, so it holds for every later render, not just for one
// request.
void MagicCommand::setNewTemplate(const std::string& name) {
    if (&name != &templateName_) templateName_ = name;
}

bool MagicCommand::isMagic(const std::string& url) {
    std::string host;
    if (!HttpUtils::extractHostFromUrl(url, host)) return false;
    return host == Configuration::instance->magicHostName(false);
}

bool MagicCommand::isHostedMagic(const std::string& url) {
    std::string path;
    if (!HttpUtils::extractPathFromUrl(url, path, false)) return false;
    // The prefix alone is not enough: at least one character must follow it.
    return path.size() > kHostedPrefix.size() && path.compare(0, kHostedPrefix.size(), kHostedPrefix) == 0;
}

// code and text are written only on failure.
bool MagicCommand::validateMandatoryInput(MagicContext& ctx, int& code, std::string& text) {
    std::string missing;
    if (ctx.params().validatePresenceOf(mandatory_, missing)) return true;
    code = Event::MISSING_PARAMETERS;
    text = missing;
    return false;
}

bool MagicCommand::validateMandatoryInput(MagicContext& ctx) {
    int code = 0;
    std::string missing;
    if (validateMandatoryInput(ctx, code, missing)) return true;
    ctx.handleError(code, missing, "", "");
    return false;
}

// Presence is checked first, so an absent parameter wins over an empty one: if the first is empty
// and the second absent, the second is reported as missing.
bool MagicCommand::validateMandatoryInputNoEmptyParams(MagicContext& ctx, int& code, std::string& text) {
    if (!validateMandatoryInput(ctx, code, text)) return false;
    std::string empty;
    if (ctx.params().validateAllNonEmpty(mandatory_, empty)) return true;
    code = kEmptyParameter;
    text = empty;
    return false;
}

// "+80" gives 80 and "-1" gives 65535; an empty text, a lone sign, a blank or "65536" fails. port
// keeps its old value on failure.
bool MagicCommand::parsePort(const std::string& text, unsigned short& port, std::string& error) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) {
        error = "bad lexical cast: source type value could not be interpreted as target";
        return false;
    }
    unsigned long value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // The limit is tested after each digit, so value never goes beyond 655359 and cannot
        // overflow, however long the text is.
        if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) {
            error = "bad lexical cast: source type value could not be interpreted as target";
            return false;
        }
    }
    // The mask matters for "-0": 65536 - 0 becomes 0.
    port = static_cast<unsigned short>(negative ? (65536 - value) & 0xffff : value);
    return true;
}

// The conversion error goes only to the log; the answer carries just the code.
bool MagicCommand::readPortParameter(MagicContext& ctx, unsigned short& port, const std::string& name) {
    std::string error;
    if (parsePort(ctx.params().get(name), port, error)) return true;
    TLOG_WARN << "Bad port number input: " << error;
    ctx.handleError(kInvalidPortNumber, "", "", "");
    return false;
}

}  // namespace telvo
