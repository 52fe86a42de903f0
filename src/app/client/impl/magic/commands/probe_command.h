#pragma once

// "/probe": what the library sees of the local network (the host's interface addresses and a
// STUN analysis of the NAT in front of it), with the data for a support submission.

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class ProbeCommand : public MagicCommand {
public:
    ProbeCommand();
    // Blocks for the STUN analysis, at most about 5 s.
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
