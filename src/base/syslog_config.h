#pragma once

// Settings of a syslog output: where datagrams go, how they are labelled, which log levels they
// carry and for how long. Made from the configuration at start-up or received from the
// basestation in a SYSLOG_CONFIG payload.

#include <cstdint>
#include <string>

namespace telvo {

struct SyslogConfig {
    // Collector address: an IPv4 address text when it came from a payload, any host name otherwise.
    std::string host;
    uint16_t port = 514;
    // Host name written into every datagram; empty means the local host name.
    std::string headerHostName;
    // module.level items applied to the log masks while the output is installed.
    std::string logSetting;
    // Only the low 8 bits are used.
    int facility = 16;
    // Seconds during which the output keeps sending; 0 means without limit.
    uint32_t lifetime = 0;
    // Only enabled settings install an output.
    bool enabled = false;
};

}  // namespace telvo
