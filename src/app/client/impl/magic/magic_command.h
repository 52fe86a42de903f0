#pragma once

// The base of every built-in page (a self URL such as telvo://self/help) and of the device page
// controller: what the registry and the help page know of a command, and the checks that most
// commands run before their work. Commands are shared by all requests and keep no request state.

#include <string>
#include <vector>

namespace telvo {

class MagicContext;

class MagicCommand {
public:
    MagicCommand() = default;
    MagicCommand(std::string path, std::string description, std::string templateName, bool hideInHelp);
    virtual ~MagicCommand() = default;
    MagicCommand(const MagicCommand&) = delete;
    MagicCommand& operator=(const MagicCommand&) = delete;

    // True when the request has its answer (page, document, redirect or error page).
    virtual bool execute(MagicContext& ctx) = 0;

    const std::string& path() const { return path_; }
    const std::string& description() const { return description_; }
    const std::string& templateName() const { return templateName_; }
    bool hideInHelp() const { return hideInHelp_; }
    const std::vector<std::string>& mandatoryParameters() const { return mandatory_; }
    // The command changes what the library stores or the session's login: it is guarded (the
    // session key or a form token), so a page leads to it with a form POST, never with a link.
    bool changesState() const { return changesState_; }

    // Renders the command's template as the answer; always true.
    bool render(MagicContext& ctx);
    void setNewTemplate(const std::string& name);

    // The URL's host is the configured self host, byte for byte.
    static bool isMagic(const std::string& url);
    // The URL's path starts with "/telvo/hosted_plugin/".
    static bool isHostedMagic(const std::string& url);

    // 2000002 and the first absent name; nothing answered.
    bool validateMandatoryInput(MagicContext& ctx, int& code, std::string& text);
    // As above, but the error document for a missing parameter is the answer.
    bool validateMandatoryInput(MagicContext& ctx);
    // Also every mandatory value non-empty: 2000064 and the first empty name.
    bool validateMandatoryInputNoEmptyParams(MagicContext& ctx, int& code, std::string& text);
    // A decimal 16-bit port; otherwise the error document for 2000016 is the answer.
    bool readPortParameter(MagicContext& ctx, unsigned short& port, const std::string& name);
    // The strict conversion behind readPortParameter: an optional sign, digits only, at most
    // 65535; a minus sign wraps as an unsigned 16-bit conversion does.
    static bool parsePort(const std::string& text, unsigned short& port, std::string& error);

protected:
    void addMandatoryParameter(const std::string& name) { mandatory_.push_back(name); }
    void markStateChanging() { changesState_ = true; }

private:
    std::string path_;
    std::string description_;
    std::string templateName_;
    bool hideInHelp_ = false;
    bool changesState_ = false;
    std::vector<std::string> mandatory_;
};

}  // namespace telvo
