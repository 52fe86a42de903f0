#pragma once

// "/show_template?name=<file>" renders a template of the request's skin, "/show_image?name=<file>"
// answers an image of it with the MIME type of its extension.

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class ShowTemplateMagicCommand : public MagicCommand {
public:
    ShowTemplateMagicCommand();
    bool execute(MagicContext& ctx) override;
};

class ShowImageCommand : public MagicCommand {
public:
    ShowImageCommand();
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
