/*
 * Reports the state and progress of a firmware update to a polling script, and aborts the update
 * when asked. The answer is filled from the shared FirmwareUpdaterService, after the abort if
 * there was one.
 */
#include <string>

#include "app/client/impl/magic/commands/firmware_commands.h"
#include "app/client/impl/magic/firmware/firmware_updater_service.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

PollUpdateStatusJsonp::PollUpdateStatusJsonp()
    : MagicCommand("/poll_update_status_jsonp", "Returns json object with info about in-progress firmware update",
                   "poll_update_status_jsonp.tpt", true) {}

bool PollUpdateStatusJsonp::execute(MagicContext& ctx) {
    ctx.answerErrorsAsJsonp();
    auto service = FirmwareUpdaterService::instance();
    std::string action;
    if (ctx.params().get("action", action) && action == "abort") {
        // Asked for the abort alone: plain polling reads the state and needs no permission.
        if (!ctx.mayChangeState()) {
            ctx.refuseStateChange();
            return true;
        }
        service->abort();
    }
    // Read once, so that update_active and state in one answer describe the same moment.
    const int32_t state = service->state();
    const bool active = state != FirmwareUpdaterService::NO_UPDATE && state != FirmwareUpdaterService::NO_FIRMWARE_FILE &&
                        state != FirmwareUpdaterService::STARTING;
    ctx.params().set("update_active", active ? "true" : "false", false);
    ctx.params().set("state", std::to_string(state), false);
    ctx.params().set("progress", std::to_string(service->progress()), false);
    ctx.params().set("max", std::to_string(service->total()), false);
    ctx.renderJsonpTemplate(templateName());
    return true;
}

}  // namespace telvo
