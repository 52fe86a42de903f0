/*
 * Answers a yes-or-no question through the success or failure of an image request: the feature
 * name is looked up in a set filled at construction, and the result picks the logo or an empty
 * document.
 */
#include "app/client/impl/magic/commands/feature_enabled_command.h"

#include "app/client/impl/magic/commands/show_template_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

FeatureEnabledCommand::FeatureEnabledCommand()
    : MagicCommand("/feature_enabled", "Cross-security domain capable query about feature enablement", "", true) {
    // Read at construction only, so this instance does not notice a later change of the setting.
    if (Configuration::instance->useSingleSignOn(false)) features_.insert("sso");
    features_.insert("foo");
}

bool FeatureEnabledCommand::execute(MagicContext& ctx) {
    std::string feature;
    if (!ctx.params().get("feature", feature)) {
        TLOG_WARN << "No feature name specified to " << path();
        return imageFalse(ctx);
    }
    return features_.count(feature) != 0 ? imageTrue(ctx) : imageFalse(ctx);
}

bool FeatureEnabledCommand::imageTrue(MagicContext& ctx) {
    ctx.params().set("name", "logo.png", false);
    ShowImageCommand image;
    return image.execute(ctx);
}

bool FeatureEnabledCommand::imageFalse(MagicContext& ctx) {
    // An empty body cannot be decoded as an image, so loading fails in the page. The MIME type is
    // set after the write because writeDocument is itself given text/html.
    ctx.writeDocument("", "text/html");
    ctx.setMimeType("image/jpeg");
    return false;
}

}  // namespace telvo
