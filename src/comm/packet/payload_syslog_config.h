#pragma once

// SYSLOG_CONFIG: the basestation tells the client where to send its log lines.

#include "base/syslog_config.h"
#include "comm/packet/payload.h"

namespace telvo {

class PayloadSyslogConfig : public Payload {
public:
    explicit PayloadSyslogConfig(const SyslogConfig& config);
    // The decoder; length is the payload length from its header.
    PayloadSyslogConfig(const IBuffer& body, unsigned length);

    SyslogConfig getSyslogConfig() const { return config_; }

    // Fails (and writes nothing) unless the host is an IPv4 address or an IPv6 form of one.
    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

private:
    SyslogConfig config_;
};

}  // namespace telvo
