/*
 * Tells a script whether the firmware in a host's installed driver bundle is newer than the
 * version the device reports, by filling template parameters and rendering them as JSONP.
 */
#include "app/client/impl/magic/commands/firmware_commands.h"
#include "app/client/impl/magic/commands/html_dd_based_firmware_update.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

CheckForUpdateJsonp::CheckForUpdateJsonp()
    : MagicCommand("/check_for_update_jsonp", "Returns json object with info about update status",
                   "check_for_update_jsonp.tpt", true) {
    addMandatoryParameter("currentVersion");
    addMandatoryParameter("host");
}

bool CheckForUpdateJsonp::execute(MagicContext& ctx) {
    // Comes before the validation so that a missing parameter is reported as JSONP too.
    ctx.answerErrorsAsJsonp();
    if (!validateMandatoryInput(ctx)) return true;
    HtmlDdBasedFirmwareUpdate firmware(ctx.params().get("host"));
    const bool newer = firmware.shouldInstall(ctx.params().get("currentVersion"));
    std::string version;
    // The result can be ignored: while the version is unknown the string is empty, and newer is
    // already false.
    firmware.version(version);
    ctx.params().set("check_ok", "true", false);
    ctx.params().set("should_update", newer ? "true" : "false", false);
    ctx.params().set("new_version", version, false);
    ctx.renderJsonpTemplate(templateName());
    return true;
}

}  // namespace telvo
