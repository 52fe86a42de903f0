#pragma once

// Bundle installation asked for by the application's own pages: the HTML device driver bundle
// of a device host, and a skin bundle by URL. Both answer JSON to a script in the page.

#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

// Skins are installed on first use by the skin machinery; by URL nothing is installed: false.
bool installBundle(const std::string& url);

// Installs (or refreshes) the HTML device driver bundle of a device host from the host's default
// download location. The answer has "success" ("true" or "false") for the page's script.
class InstallHtmlDdCommand : public MagicCommand {
public:
    InstallHtmlDdCommand();
    bool execute(MagicContext& ctx) override;
};

class InstallSkinJsonCommand : public MagicCommand {
public:
    InstallSkinJsonCommand();
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
