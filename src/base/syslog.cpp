/*
 * Formats log entries as syslog lines and sends each as one UDP datagram, through an output that
 * plugs into the log back end. For each entry print drops what is expired or unstamped, format
 * joins priority, header and body, and the sender transmits the result. activateSyslog installs an
 * output from the configuration and an option string and gives it away. updateSyslogSettings
 * instead keeps one replaceable output in shared state under a mutex, and undoes the previous one,
 * with its log mask, before installing the next.
 */
#include "base/syslog.h"

#include <time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <iomanip>
#include <mutex>
#include <vector>

#include "base/configuration.h"
#include "base/log.h"

namespace telvo {

TELVO_LOG_MODULE(DEFAULT);

// Values of the configuration keys syslogHost, syslogPort and syslogFacility.
namespace {
SyslogConfig configured() {
    SyslogConfig c;
    const bool defaults = !Configuration::valid();  // before start-up read the file
    c.host = Configuration::instance->syslogHost(defaults);
    c.port = static_cast<uint16_t>(Configuration::instance->syslogPort(defaults));
    c.facility = Configuration::instance->syslogFacility(defaults);
    return c;
}
}  // namespace

// Declaration order matters: socket is built on io and, as members are destroyed in reverse, is
// gone before it.
struct UdpSyslogSender::Impl {
    boost::asio::io_context io;  // owns the socket; never run
    boost::asio::ip::udp::socket socket{io};
};

UdpSyslogSender::UdpSyslogSender(const std::string& host, uint16_t port) : impl_(std::make_unique<Impl>()) {
    try {
        boost::asio::ip::udp::resolver resolver(impl_->io);
        auto endpoints = resolver.resolve(host, std::to_string(port), boost::asio::ip::resolver_base::address_configured);
        // Connecting a UDP socket sends nothing; it fixes the peer for later send calls, so
        // success does not show that anyone listens. An exception skips ready_ = true.
        boost::asio::connect(impl_->socket, endpoints);
        ready_ = true;
    } catch (const std::exception& e) {
        TLOG_ERROR << "ERROR: Could not set up syslog log adapter, no message will be sent to " << host << ":" << port
                   << ": " << e.what();
    }
}

UdpSyslogSender::~UdpSyslogSender() = default;

bool UdpSyslogSender::send(const std::ostringstream& datagram, std::string& error) {
    if (!ready_) return true;  // silent by design, not a failure to report
    const std::string data = datagram.str();
    boost::system::error_code ec;
    impl_->socket.send(boost::asio::buffer(data), 0, ec);
    if (ec) error = ec.message();
    return !ec;
}

// Only the low eight bits of the facility count: 272 is used as 16.
SyslogAdapter::SyslogAdapter(const SyslogConfig& config)
    : LogOutput("syslog", true),
      config_(config),
      facility_(static_cast<uint8_t>(config.facility & 0xFF)),
      sender_(std::make_shared<UdpSyslogSender>(config.host, config.port)) {
    if (config.lifetime != 0) {
        expires_ = true;
        expiryTime_ = std::chrono::system_clock::now() + std::chrono::seconds(config.lifetime);
    }
}

SyslogAdapter::~SyslogAdapter() = default;

void SyslogAdapter::overrideSender(std::shared_ptr<SyslogSender> sender) { sender_ = std::move(sender); }

// Expects a single level; values without a case, such as debug, come out as 7.
int SyslogAdapter::mapToSeverity(LogMask::log_t level) {
    switch (level) {
        case LogMask::fatal: return 1;
        case LogMask::error: return 3;
        case LogMask::warn: return 4;
        case LogMask::info: return 6;
        default: return 7;
    }
}

// Facility times 8 leaves the low three bits for the severity: facility 16 with an error gives 16
// * 8 + 3, so "<131>".
void SyslogAdapter::createPri(std::ostream& out, LogMask::log_t level) const {
    out << "<" << (static_cast<int>(facility_) * 8 + mapToSeverity(level)) << ">";
}

void SyslogAdapter::formatTime(std::ostream& out, std::chrono::system_clock::time_point time) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Month names come from the table rather than strftime, so the process locale cannot change
    // them. localtime_r fills the caller's own struct, which keeps concurrent calls apart.
    time_t secs = std::chrono::system_clock::to_time_t(time);
    struct tm t;
    localtime_r(&secs, &t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %02d %02d:%02d:%02d", kMonths[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min,
                  t.tm_sec);
    out << buf;
}

void SyslogAdapter::createHeader(std::ostream& out, std::chrono::system_clock::time_point time) const {
    formatTime(out, time);
    // The configured name wins; otherwise the system is asked for each entry. "unknown" keeps the
    // field filled, because an empty one would shift the fields after it.
    std::string host = config_.headerHostName;
    if (host.empty()) {
        boost::system::error_code ec;
        host = boost::asio::ip::host_name(ec);
        if (ec || host.empty()) host = "unknown";
    }
    out << " " << host << " ";
}

void SyslogAdapter::createBody(std::ostream& out, const std::string& text) const { out << "telvo: " << text; }

// An error with facility 16 reads like "<131>Jan 05 14:03:09 myhost telvo: text".
std::string SyslogAdapter::format(LogMask::log_t level, std::chrono::system_clock::time_point time,
                                  const std::string& text) const {
    std::ostringstream s;
    createPri(s, level);
    createHeader(s, time);
    createBody(s, text);
    return s.str();
}

void SyslogAdapter::print(LogMask::log_t level, std::chrono::system_clock::time_point time, const std::string& stamp,
                          const std::string& text) {
    // Checked at each entry: an expired output stays installed but sends nothing.
    if (expires_ && std::chrono::system_clock::now() > expiryTime_) return;
    if (stamp.empty()) return;
    std::ostringstream datagram;
    datagram << format(level, time, text);
    std::string error;
    if (sender_->send(datagram, error)) {
        failing_ = false;
        return;
    }
    // The error line reaches this output again; reporting only the first failure of a streak keeps a
    // lasting failure from feeding itself.
    if (!failing_) {
        // Set before the line is logged, so that the line's own failing send finds it and stays
        // quiet. A success clears it, and the next streak is reported again.
        failing_ = true;
        TLOG_ERROR << "ERROR: Could not send syslog message [" << datagram.str() << "] due to network error: " << error;
    }
}

bool activateSyslog(const std::string& option) {
    SyslogConfig config = configured();
    config.headerHostName.clear();
    config.logSetting.clear();
    config.lifetime = 0;
    config.enabled = true;
    if (!option.empty()) {
        std::vector<std::string> pieces;
        std::string::size_type start = 0;
        // The last piece ends at the end of the text; start then becomes size + 1 and ends the
        // loop. "logs:1514:16" yields host logs, port 1514 and facility 16.
        while (start <= option.size()) {
            std::string::size_type colon = option.find(':', start);
            if (colon == std::string::npos) colon = option.size();
            if (colon > start) pieces.push_back(option.substr(start, colon - start));
            start = colon + 1;
        }
        if (pieces.size() > 3) {
            TLOG_ERROR << "Too many tokens in syslog option: '" << option << "'";
            return false;
        }
        // Pieces replace configured values from the left: "logs" alone keeps the configured port
        // and facility.
        if (!pieces.empty()) config.host = pieces[0];
        if (pieces.size() >= 2) config.port = static_cast<uint16_t>(std::atoi(pieces[1].c_str()));
        if (pieces.size() >= 3) config.facility = std::atoi(pieces[2].c_str());
    }
    if (config.host.empty()) return false;
    return TELVO_LOG_HANDLE_NAME.install(new SyslogAdapter(config), true, __FILE__, __LINE__);
}

bool remoteLogSettingAllowed(const std::string& item) {
    Log::SettingItem parts;
    if (!Log::splitSettingItem(item, parts)) return true;  // rejected by the parser anyway
    if (parts.negated) return true;                       // lowering is always allowed
    LogMask::log_t level = 0;
    if (!Log::convert(parts.level, &level)) return true;  // reported as invalid by the parser
    // The whole value is compared, so one that is not exactly one of these five constants is
    // refused.
    switch (level) {
        case LogMask::fatal: case LogMask::error: case LogMask::warn: case LogMask::info: case LogMask::debug:
            return true;
        default:
            return false;
    }
}

namespace {

// The run-time output and the DEFAULT mask saved when it was installed. Handshakes of several
// connections may call updateSyslogSettings at once. The output is shared with the back end: a
// shutdown that releases the back end leaves this reference valid, and uninstalling it from the
// next back end simply finds nothing.
struct RuntimeSyslog {
    std::mutex mutex;
    std::shared_ptr<SyslogAdapter> adapter;
    LogMask::log_t oldMask = 0;
};

RuntimeSyslog& runtimeSyslog() {
    static RuntimeSyslog* r = new RuntimeSyslog();  // outlives handles logging at exit
    return *r;
}

}  // namespace

bool updateSyslogSettings(SyslogConfig config) {
    RuntimeSyslog& r = runtimeSyslog();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.adapter) {
        TELVO_LOG_HANDLE_NAME.uninstall(r.adapter.get(), __FILE__, __LINE__);
        r.adapter.reset();
        // Enabling the saved mask alone would leave bits the last setting added, so all are
        // cleared first.
        Log::disableEnum(Log::DEFAULT, LogMask::all, __FILE__, __LINE__);
        Log::enableEnum(Log::DEFAULT, r.oldMask, __FILE__, __LINE__);
    }
    if (config.enabled) {
        r.adapter = std::make_shared<SyslogAdapter>(config);
        TELVO_LOG_HANDLE_NAME.install(r.adapter, true, __FILE__, __LINE__);
        const LogMask* m = TELVO_LOG_HANDLE_NAME.handle();
        // Saved before the setting is applied; saved later, the next restore would keep the levels
        // it added.
        r.oldMask = m != nullptr ? m->get() : 0;
        if (!config.logSetting.empty()) {
            if (remoteLogSettingAllowed(config.logSetting)) {
                Log::enableString(config.logSetting, __FILE__, __LINE__);
            } else {
                TLOG_WARN << "Remote log setting refused (it would raise a level above debug): " << config.logSetting;
            }
        }
    }
    // A refused setting does not fail the call: the output is installed either way.
    return true;
}

}  // namespace telvo
