#pragma once

// "/feature_enabled?feature=<name>": whether this library supports a feature, in a form a page of
// any origin can read: the skin's logo image loads for an enabled feature and fails otherwise.

#include <set>
#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class FeatureEnabledCommand : public MagicCommand {
public:
    FeatureEnabledCommand();
    bool execute(MagicContext& ctx) override;
    static bool imageTrue(MagicContext& ctx);
    static bool imageFalse(MagicContext& ctx);

private:
    std::set<std::string> features_;
};

}  // namespace telvo
