/*
 * Turns an event code from a request into an error page, and builds the addresses that lead to
 * that page. createUrl writes the code and the failed address into a query; when that address is
 * fetched, execute reads them back, passes the code through parseCode and hands everything to the
 * context's handleError. Text that is not a valid code still gives a page, under code -1.
 */
#include "app/client/impl/magic/commands/show_error_command.h"

#include <climits>

#include "app/client/impl/magic/commands/home_page_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

ShowErrorCommand::ShowErrorCommand() : MagicCommand("/show_error", "", "", true) { addMandatoryParameter("event"); }

// On failure `code` is left untouched and `error` is set; on success it is the other way round. An
// empty text or a lone sign is refused, because at least one digit must follow.
bool ShowErrorCommand::parseCode(const std::string& text, int& code, std::string& error) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) {
        error = "bad lexical cast: source type value could not be interpreted as target";
        return false;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            error = "bad lexical cast: source type value could not be interpreted as target";
            return false;
        }
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so a long row of digits cannot overflow `value`. One more than
        // INT_MAX passes here because "-2147483648" needs it; without the minus sign the range
        // check after the loop refuses it.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            error = "bad lexical cast: source type value could not be interpreted as target";
            return false;
        }
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) {
        error = "bad lexical cast: source type value could not be interpreted as target";
        return false;
    }
    code = static_cast<int>(value);
    return true;
}

bool ShowErrorCommand::execute(MagicContext& ctx) {
    // A missing event returns true as well, so no path through this method reports false.
    if (!validateMandatoryInput(ctx)) return true;
    std::string user;
    std::shared_ptr<SessionInterface> session = ctx.telvoSession();
    if (session) session->getLastUsedEmail(user);
    if (user.empty()) user = "(not logged in)";
    int code = -1;
    std::string error;
    if (!parseCode(ctx.params().get("event"), code, error)) {
        TLOG_ERROR << "Invalid error code specified: " << error;
        code = -1;
    }
    const std::string details = ctx.params().getDecoded("details");
    const std::string retryUrl = ctx.params().getDecoded("retryUrl");
    std::string homepage;
    // Set before handleError, the last step, so that the value is in place when the error is
    // handled.
    if (ShowHomePageCommand::readUrlFromFile(ctx, homepage)) ctx.params().set("homepage", homepage, false);
    ctx.handleError(code, details, user, retryUrl);
    return true;
}

std::string ShowErrorCommand::createUrl(int code, const std::string& url) {
    std::string scheme;
    if (!HttpUtils::extractPrefixFromUrl(url, scheme) || !MagicContext::isValidSkinName(scheme)) {
        scheme = Configuration::instance->urlScheme(false);
    }
    return scheme + "://self/show_error?event=" + std::to_string(code) + "&details=" + HttpUtils::urlencode(url);
}

}  // namespace telvo
