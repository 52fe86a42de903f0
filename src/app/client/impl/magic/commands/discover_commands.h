#pragma once

// The list of the devices on the local network: "/discover" (also the page for a self path
// that names no command) and "/discover_acl", which first asks for a logged-in session.

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class DiscoverCommand : public MagicCommand {
public:
    DiscoverCommand();
    // Blocks for the whole local discovery.
    bool execute(MagicContext& ctx) override;
};

class DiscoverWithAclCommand : public MagicCommand {
public:
    DiscoverWithAclCommand();
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
