#pragma once

// "/help" lists the pages a user may open; "/about" shows the version and who is logged in.

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class HelpCommand : public MagicCommand {
public:
    HelpCommand();
    bool execute(MagicContext& ctx) override;
};

class AboutCommand : public MagicCommand {
public:
    AboutCommand();
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
