#pragma once

// "/prompt_submit_report": the problem report page. Gathers what support needs (version, platform,
// user, a STUN analysis, the log file's path and its last megabyte) and renders
// "prompt_submit_report.tpt", which sends it to the configured support address. Secrets (session
// keys, passwords) are redacted from everything the page would send.

#include <chrono>
#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class PromptSubmitReportCommand : public MagicCommand {
public:
    static constexpr size_t kMaxLogBytes = 1000000;
    // The analysis gets 4 s; its cancellation then waits at most 1 s more, so the page never
    // waits longer than 5 s for STUN.
    static constexpr std::chrono::milliseconds kStunLimit{4000};

    PromptSubmitReportCommand();
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
