#pragma once

// "/history_add?host=<host>" records a visited device host (answered with the skin's logo, so a
// page may call it as an image); "/history_read_jsonp?callback=<name>" reports the remembered
// hosts as JSONP. Adding changes stored state and so needs the session key (or a form of the
// library); the hosts also feed the DNS pre-resolver, so only host names and IP literals join.

#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace telvo {

class HistoryAddCommand : public MagicCommand {
public:
    HistoryAddCommand();
    bool execute(MagicContext& ctx) override;
    static bool imageTrue(MagicContext& ctx);
    // At most 253 characters of letters, digits, '-' and '.', or an IPv4 or IPv6 literal (the
    // latter also in brackets).
    static bool isValidHost(const std::string& host);
};

class HistoryReadJsonCommand : public MagicCommand {
public:
    HistoryReadJsonCommand();
    bool execute(MagicContext& ctx) override;
};

}  // namespace telvo
