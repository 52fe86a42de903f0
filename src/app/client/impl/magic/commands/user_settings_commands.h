#pragma once

// JSONP answers about the user: "/read_active_user_jsonp" the logged-in user's e-mail address,
// "/read_user_settings_jsonp" the language setting.

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class ReadActiveUserJson : public MagicCommand {
public:
    ReadActiveUserJson();
    bool execute(MagicContext& ctx) override;
};

class ReadUserSettingsJson : public MagicCommand {
public:
    ReadUserSettingsJson();
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
