#pragma once

// The login form, the login action and logout: the pages a skin uses to log the session of a URL
// request in and out. The login action answers a script with a JSONP document, and the skin's
// own form, posted by a browser, with a page.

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

// How an account action (login, profile creation, sign-up) answers. A script (it names a
// callback) and the application (it sends the session's key) get the JSONP answer, errors and
// refusals included. One of the skin's forms, posted by a browser without a callback, gets a
// page: the action's page on success; on failure the error page, whose "Try again" leads back to
// the form, where the form's magic session still holds what was typed (but the password).
// Made before the action answers anything.
class AccountAnswer {
public:
    // `carried`: what the form cannot do without (its mandatory parameters); they travel in the
    // way back, as the magic session keeps no tokens.
    AccountAnswer(MagicContext& ctx, std::string formPath, std::vector<std::string> carried = {});
    bool page() const { return page_; }
    // True when the request may change state; otherwise the refusal has been answered.
    bool mayChangeState();
    void error(int code, const std::string& text, const std::string& previousUrl = std::string());
    // JSONP: the value. A page: the template, rendered now (none: the page rendered already).
    void success(const Json::Value& value, const std::string& templateName);

private:
    MagicContext& ctx_;
    std::string formPath_;
    std::vector<std::string> carried_;
    bool page_;
};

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
