/*
 * Converts a syslog configuration to and from its packet form. The host is text in SyslogConfig
 * but a 32-bit IPv4 address in the packet, so encode() parses it and gives up before writing when
 * it has no IPv4 form. The decoding constructor first fills in the configured port and facility,
 * then replaces them only if the whole body can be read.
 */
#include "comm/packet/payload_syslog_config.h"

#include <ostream>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/ipv4_form.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {
// Flags, facility, port, address, lifetime and the two text lengths.
constexpr unsigned FIXED_LENGTH = Payload::HEADER_LENGTH + 16;
constexpr unsigned MIN_DECODABLE = 16;
// Bit 0 of the flags byte. The other bits are written as 0 and ignored on decoding.
constexpr uint8_t ENABLED = 0x01;

// The host as an IPv6 text (with an optional scope) or as dotted IPv4.
bool parseHost(const std::string& host, boost::asio::ip::address& address) {
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(host, ec);
    if (!ec) {
        address = v6;
        return true;
    }
    const auto v4 = boost::asio::ip::make_address_v4(host, ec);
    if (ec) return false;
    address = v4;
    return true;
}
}  // namespace

// The text sizes come from the parameter, because config_ is not yet constructed while the base
// is. Texts of 5 and 3 bytes give 20 + 5 + 3 = 28.
PayloadSyslogConfig::PayloadSyslogConfig(const SyslogConfig& config)
    : Payload(SYSLOG_CONFIG, FLAG_OPTIONAL,
              FIXED_LENGTH + static_cast<unsigned>(config.logSetting.size() + config.headerHostName.size()),
              ENCODABLE),
      config_(config) {}

PayloadSyslogConfig::PayloadSyslogConfig(const IBuffer& body, unsigned length)
    : Payload(SYSLOG_CONFIG, FLAG_OPTIONAL, length, DECODE_ERROR) {
    // Before start-up has read the configuration file the built-in defaults stand in.
    const bool builtIn = !Configuration::valid();
    // The instance is used even while the configuration is not valid, so it must exist by then.
    config_.port = static_cast<uint16_t>(Configuration::instance->syslogPort(builtIn));
    config_.facility = Configuration::instance->syslogFacility(builtIn);
    if (length < MIN_DECODABLE) return;
    uint8_t flags = 0;
    uint8_t facility = 0;
    uint16_t port = 0;
    uint32_t address = 0;
    uint32_t lifetime = 0;
    std::string logSetting;
    std::string headerHostName;
    // Everything is read into locals first, so a body that ends early leaves config_ with the
    // values set above and the state at DECODE_ERROR.
    if (!(body.read(flags) && body.read(facility) && body.read(port) && body.read(address) && body.read(lifetime) &&
          body.readStringWithLength(logSetting) && body.readStringWithLength(headerHostName)))
        return;
    // The number is in host order, as to_uint() gives it in encode(): 0xC0A80105 becomes
    // 192.168.1.5.
    config_.host = boost::asio::ip::address_v4(address).to_string();
    config_.port = port;
    config_.facility = facility;
    config_.lifetime = lifetime;
    config_.enabled = (flags & ENABLED) != 0;
    config_.logSetting = logSetting;
    config_.headerHostName = headerHostName;
    setState(DECODED);
}

bool PayloadSyslogConfig::encode(OBuffer& out) {
    boost::asio::ip::address host;
    if (!parseHost(config_.host, host)) {
        TLOG_ERROR << "syslog config packets must be used with an ip address but " << config_.host
                   << "is not an ip address";
        return false;
    }
    const std::optional<boost::asio::ip::address_v4> v4 = ipv4Form(host);
    if (!v4) {
        TLOG_ERROR << "ip address must be an ipv4 address";
        return false;
    }
    uint8_t* const begin = out.getPos();
    if (encodeHeader(out) && out.write(static_cast<uint8_t>(config_.enabled ? ENABLED : 0)) &&
        out.write(static_cast<uint8_t>(config_.facility)) && out.write(config_.port) &&
        out.write(static_cast<uint32_t>(v4->to_uint())) && out.write(config_.lifetime) &&
        out.writeStringWithLength(config_.logSetting) && out.writeStringWithLength(config_.headerHostName))
        return true;
    TLOG(LogMask::user1) << "Could not encode payload";
    out.goBack(begin);
    return false;
}

void PayloadSyslogConfig::print(std::ostream& os) const { printHeader(os, "SYSLOG_CONFIG"); }

}  // namespace telvo
