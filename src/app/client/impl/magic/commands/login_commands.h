#pragma once

// The login form, the login action and logout: the pages a skin uses to log the session of a URL
// request in and out. The login action answers the page's script with a JSONP document.

#include <string>
#include <vector>

#include "app/client/impl/magic/magic_command.h"

namespace Json {
class Value;
}

namespace telvo {

// The JSONP answer: the request's "callback" (only when it is a plain script identifier),
// "(", the value as the JSON library writes it, ")"; served as JSON so that no browser takes it
// for a page.
void makeResponse(MagicContext& ctx, const Json::Value& value);
// For an action that answers JSONP: true when the request may change state; otherwise the
// refusal is logged and answered as a JSONP error document (session key invalid).
bool mayChangeStateJsonp(MagicContext& ctx);

class PromptLoginCommand : public MagicCommand {
public:
    PromptLoginCommand();
    bool execute(MagicContext& ctx) override;
    // The ids of the user profiles stored on this device.
    static bool lookupDefaultUserNames(std::vector<std::string>& names);
    // Only "guest" when it is among the names; otherwise nothing.
    static void removeAllButGuest(std::vector<std::string>& names);
};

class PerformLoginCommand : public MagicCommand {
public:
    // The address that stands for the built-in guest profile.
    static constexpr const char* kGuestEmail = "guest@telvo.invalid";
    // The built-in guest profile's own name.
    static constexpr const char* kGuestName = "guest";

    PerformLoginCommand();
    bool execute(MagicContext& ctx) override;
    bool login(MagicContext& ctx, int& code, std::string& text);
    // No profile of that id is stored: the portal signs one for the account, then the login
    // is tried again.
    bool tryCreateProfile(MagicContext& ctx, int& code, std::string& text);
};

class LogoutCommand : public MagicCommand {
public:
    LogoutCommand();
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
