#pragma once

// The account pages beside the login: the forms and actions that put a portal-signed profile
// onto this device, sign a new account up, and ask the portal for a password reset. The
// actions reach the portal named by the skin's "basestation.txt".

#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace Json {
class Value;
}

namespace telvo {

class PromptCreateProfileCommand : public MagicCommand {
public:
    PromptCreateProfileCommand();
    bool execute(MagicContext& ctx) override;

protected:
    PromptCreateProfileCommand(std::string path, std::string description, std::string templateName);
};

class PromptCreateProfileInviteCommand : public PromptCreateProfileCommand {
public:
    PromptCreateProfileInviteCommand();
};

class PromptCreateProfileExistingUserCommand : public MagicCommand {
public:
    PromptCreateProfileExistingUserCommand();
    bool execute(MagicContext& ctx) override;
};

class PromptSignupCommand : public MagicCommand {
public:
    PromptSignupCommand();
    bool execute(MagicContext& ctx) override;
};

class PerformCreateProfileCommand : public MagicCommand {
public:
    PerformCreateProfileCommand();
    bool execute(MagicContext& ctx) override;
    bool validateInput(MagicContext& ctx, int& code, std::string& text);
    bool createProfile(MagicContext& ctx, int& code, std::string& text);
    void makeResponse(MagicContext& ctx, const Json::Value& value);
};

class PerformSignupCommand : public MagicCommand {
public:
    PerformSignupCommand();
    bool execute(MagicContext& ctx) override;
    bool validateInput(MagicContext& ctx, int& code, std::string& text);
    bool signup(MagicContext& ctx, int& code, std::string& text);
    void makeResponse(MagicContext& ctx, const Json::Value& value);
};

class ResetPasswordCommand : public MagicCommand {
public:
    ResetPasswordCommand();
    bool execute(MagicContext& ctx) override;
    // An account address that may name a profile: one '@' between a local part of printable
    // characters and a host name, at most 254 bytes, nothing that could name a path.
    static bool isValidAccountAddress(const std::string& email);
};

}  // namespace telvo
