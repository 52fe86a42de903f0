#pragma once

// Log lines as RFC 3164 style UDP datagrams to a syslog collector: "<PRI>Mmm dd hh:mm:ss host telvo: text".

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "base/log_output.h"
#include "base/syslog_config.h"

namespace telvo {

class SyslogSender {
public:
    virtual ~SyslogSender() = default;
    // True when the datagram was handed to the kernel; otherwise `error` says why.
    virtual bool send(const std::ostringstream& datagram, std::string& error) = 0;
};

// A UDP socket connected to the collector; resolution and connection failures are logged once and
// leave the sender silent.
class UdpSyslogSender : public SyslogSender {
public:
    UdpSyslogSender(const std::string& host, uint16_t port);
    ~UdpSyslogSender() override;
    bool send(const std::ostringstream& datagram, std::string& error) override;
    bool ready() const { return ready_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool ready_ = false;
};

class SyslogAdapter : public LogOutput {
public:
    explicit SyslogAdapter(const SyslogConfig& config);
    ~SyslogAdapter() override;
    void print(LogMask::log_t level, std::chrono::system_clock::time_point time, const std::string& stamp,
               const std::string& text) override;

    void overrideSender(std::shared_ptr<SyslogSender> sender);
    static int mapToSeverity(LogMask::log_t level);
    // The datagram for one entry.
    std::string format(LogMask::log_t level, std::chrono::system_clock::time_point time,
                       const std::string& text) const;

private:
    void createPri(std::ostream& out, LogMask::log_t level) const;
    void createHeader(std::ostream& out, std::chrono::system_clock::time_point time) const;
    void createBody(std::ostream& out, const std::string& text) const;
    static void formatTime(std::ostream& out, std::chrono::system_clock::time_point time);

    bool expires_ = false;
    std::chrono::system_clock::time_point expiryTime_;
    SyslogConfig config_;
    uint8_t facility_;
    std::shared_ptr<SyslogSender> sender_;
    bool failing_ = false;  // a send failed and was reported; report again only after a success
};

// The start-up output from the configuration (syslogHost, syslogPort, syslogFacility) or from an
// option "host[:port[:facility]]". False when no host is set or the option is malformed.
bool activateSyslog(const std::string& option);

// Replaces the run-time output (settings from the basestation); always true. A remote log setting
// may lower any level but raise a module at most to debug: trace, log and the category bits
// (packet and traffic dumps) are never switched on from outside.
bool updateSyslogSettings(SyslogConfig config);

// Whether a remote log-setting item stays within that rule.
bool remoteLogSettingAllowed(const std::string& item);

}  // namespace telvo
