#include "app/client/impl/magic/commands/firmware_commands.h"
#include "app/client/impl/magic/commands/html_dd_based_firmware_update.h"
#include "app/client/impl/magic/firmware/firmware_updater_service.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

PerformFirmwareUpdateCommand::PerformFirmwareUpdateCommand()
    : MagicCommand("/perform_firmware_update", "Perform firmware update", "perform_firmware_update.tpt", true) {
    addMandatoryParameter("currentVersion");
    addMandatoryParameter("host");
    addMandatoryParameter("macAddr");
    markStateChanging();
}

bool PerformFirmwareUpdateCommand::execute(MagicContext& ctx) {
    if (!validateMandatoryInput(ctx)) return true;
    // Flashing a device is the most consequential thing a page can start: only the application
    // or the library's own pages may, never a foreign page shown in the same web view.
    if (!ctx.mayChangeState()) {
        ctx.refuseStateChange();
        return true;
    }
    auto service = FirmwareUpdaterService::instance();
    HtmlDdBasedFirmwareUpdate firmware(ctx.params().get("host"));
    if (firmware.shouldInstall(ctx.params().get("currentVersion"))) {
        std::string version, file;
        if (firmware.version(version) && firmware.firmwareFilename(file)) {
            ctx.params().set("newVersion", version, false);
            service->startUpdate(file, ctx.params().get("macAddr"));
        } else {
            service->forceState(FirmwareUpdaterService::NO_FIRMWARE_FILE);
        }
    } else {
        service->forceState(FirmwareUpdaterService::NO_NEWER_FIRMWARE);
    }
    return render(ctx);
}

}  // namespace telvo
