#pragma once

// The library's own log: "/log_jsonp?level=<level>&string=<text>" writes one line into it (JSONP),
// "/logs" lists the log files of the user data directory, "/show_log?file=<name>" shows one.

#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class LogJsonCommand : public MagicCommand {
public:
    static constexpr size_t kMaxTextLength = 1024;
    LogJsonCommand();
    bool execute(MagicContext& ctx) override;
    // The text as it goes into the log: control characters dropped (a page cannot forge lines),
    // at most kMaxTextLength bytes.
    static std::string loggableText(const std::string& text);
};

class LogsCommand : public MagicCommand {
public:
    LogsCommand();
    bool execute(MagicContext& ctx) override;
};

class ShowLogCommand : public MagicCommand {
public:
    ShowLogCommand();
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
