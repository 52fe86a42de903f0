#pragma once

// The firmware pages of device-driver bundles: whether the bundle's firmware is newer than the
// device's, starting the update, and its progress (with abort).

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class CheckForUpdateJsonp : public MagicCommand {
public:
    CheckForUpdateJsonp();
    bool execute(MagicContext& ctx) override;
};

class PerformFirmwareUpdateCommand : public MagicCommand {
public:
    PerformFirmwareUpdateCommand();
    bool execute(MagicContext& ctx) override;
};

class PollUpdateStatusJsonp : public MagicCommand {
public:
    PollUpdateStatusJsonp();
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
