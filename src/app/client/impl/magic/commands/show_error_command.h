#pragma once

// "/show_error": the error page of an event code. A fetch that fails before any page exists
// fetches createUrl(code, url) instead, so the application always receives a page.

#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class ShowErrorCommand : public MagicCommand {
public:
    ShowErrorCommand();
    bool execute(MagicContext& ctx) override;
    // <scheme of url>://self/show_error?event=<code>&details=<url, percent-encoded>
    static std::string createUrl(int code, const std::string& url);
    // Optional sign, then digits only, within the signed 32-bit range.
    static bool parseCode(const std::string& text, int& code, std::string& error);
};

}  // namespace telvo
