/*
 * Gives the engine's stream hints a Boost error category with readable text, prints a stream's
 * parameters, and copies those parameters into an engine record. A code from make_error_code
 * carries the hint's number and the category object from get_streamc_error_category, and its text
 * is looked up by that number.
 */
#include "comm/streaming/streamc_error.h"

#include "base/configuration.h"

#include <ostream>

namespace telvo {

const char* StreamCError::name() const noexcept { return "Stream errors"; }

std::string StreamCError::message(int value) const {
    switch (value) {
    case 0: return "Ok";
    case 1: return "Stream Closed";
    case 2: return "Invalid Stream";
    case 3: return "Read or write error";
    case 4: return "Argument Error";
    case 5: return "Unable to acknowledge data";
    case 6: return "Acknowledging too much data";
    // Keeps an unlisted value recognisable: 9 gives "default stream error message 9".
    default: return "default stream error message " + std::to_string(value);
    }
}

const boost::system::error_category* get_streamc_error_category() {
    // Boost tells categories without an id apart by address, so codes for the same hint compare
    // equal only while they share this one object.
    static const StreamCError category;
    return &category;
}

boost::system::error_code make_error_code(utelvo_stream_hint hint) {
    // A hint with value 0 makes a code that tests false, which callers can treat as success.
    return boost::system::error_code(static_cast<int>(hint), *get_streamc_error_category());
}

std::ostream& operator<<(std::ostream& os, const FramingStreamConfig& cfg) {
    return os << "Cfg{xmit:" << cfg.sendWindow << "*" << cfg.sendPacketSize << ", recv:" << cfg.recvWindow << "*"
              << cfg.recvPacketSize << ", retrans:" << cfg.maxRetrans << "*" << cfg.timeoutMsec
              << (cfg.wsrf ? " +WSRF" : " -WSRF") << (cfg.sack ? " +SACK}" : " -SACK}");
}

void initStreamConfig(telvo_stream_s& record, const FramingStreamConfig& cfg) {
    telvo_stream_config& c = record.tcb.initialCfg;
    c.recvPacketSize = cfg.recvPacketSize;
    c.recvWinSize = cfg.recvWindow;
    c.xmitPacketSize = cfg.sendPacketSize;
    c.xmitWinSize = cfg.sendWindow;
    c.maxRetrans = cfg.maxRetrans;
    c.timeoutMsec = cfg.timeoutMsec;
    c.enableWSRF = cfg.wsrf ? 1 : 0;
    c.enableSACK = cfg.sack ? 1 : 0;
    // Before start-up has read the file the built-in defaults are the configured values.
    const Configuration* conf = Configuration::instance;
    const bool builtIn = !Configuration::valid();
    // The cast keeps the low 16 bits, so the configured timings must stay within 65535: 70000
    // would be stored as 4464.
    record.defaultTimeoutMsec = static_cast<uint16_t>(conf->streamDefaultTimeoutMsec(builtIn));
    record.minRetrans = static_cast<uint16_t>(conf->streamMinRetrans(builtIn));
    record.maxRetransmissionTime = static_cast<uint16_t>(conf->streamMaxRetransmissionTime(builtIn));
}

}  // namespace telvo
