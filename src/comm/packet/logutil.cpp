/*
 * Writes one log line for each packet sent or received, with the full packet below it when trffc
 * is enabled. The byte forms first decode into a temporary packet, then share the path of the
 * packet forms through logUdp() or logTcp() to emit(). The level is tested before decoding, so a
 * disabled trace costs no parsing.
 */
#include "comm/packet/logutil.h"

#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/log.h"
#include "comm/packet/packet.h"

TELVO_LOG_MODULE(PROTOCOL);

namespace telvo {

namespace {

// A throw-away packet over logged bytes; CRYPTO payloads stay closed (no context).
std::shared_ptr<Packet> decodeForLog(const uint8_t* data, unsigned count) {
    // The packet works on its own copy, so logging leaves the caller's bytes and read position
    // alone. Bytes that do not decode still give a packet, in state DECODE_ERROR, that can be
    // printed.
    auto p = Packet::create(BufAccess(data, count));
    p->readPayloads(boost::shared_ptr<CryptoContext>());
    return p;
}

template <class Text>
void emit(const Text& text, const Packet& packet, LogMask::log_t otherwise) {
    // With trffc enabled the line goes out at that level instead of the one the caller chose, so
    // it appears once.
    if (TLOG_ENABLED(LogMask::trffc)) {
        TLOG(LogMask::trffc) << text << "\n" << PacketPH(packet);
    } else {
        TLOG(otherwise) << text;
    }
}

void logUdp(const char* arrow, uint16_t localPort, const LogUtil::udp_endpoint& remote, const Packet& packet,
            LogMask::log_t otherwise) {
    std::ostringstream text;
    text << PacketHdrPH(packet, false) << ", :" << localPort << arrow << remote;
    emit(text.str(), packet, otherwise);
}

void logTcp(const char* arrow, const LogUtil::tcp_endpoint& first, const LogUtil::tcp_endpoint& second,
            const uint8_t* data, unsigned count) {
    // Without trace nothing is logged here, even when trffc is on.
    if (!TLOG_ENABLED(LogMask::trace)) return;
    auto packet = decodeForLog(data, count);
    std::ostringstream text;
    text << PacketHdrPH(*packet, false) << ", " << first << arrow << second;
    emit(text.str(), *packet, LogMask::trace);
}

}  // namespace

void LogUtil::logReceiver(uint16_t localPort, const udp_endpoint& remote, const Packet& packet) {
    if (!TLOG_ENABLED(LogMask::trace)) return;
    logUdp(" <--- ", localPort, remote, packet, LogMask::trace);
}

void LogUtil::logReceiver(uint16_t localPort, const udp_endpoint& remote, const uint8_t* data, unsigned count) {
    if (!TLOG_ENABLED(LogMask::trace)) return;
    // The temporary packet lives until the call returns, which is long enough for the printers
    // that refer to it.
    logReceiver(localPort, remote, *decodeForLog(data, count));
}

void LogUtil::logReceiver(const tcp_endpoint& first, const tcp_endpoint& second, const uint8_t* data,
                          unsigned count) {
    logTcp(" <--- ", first, second, data, count);
}

void LogUtil::logSender(uint16_t localPort, const udp_endpoint& remote, const Packet& packet, bool important) {
    // There is no trace test here, because an important packet is logged at info.
    logUdp(" ---> ", localPort, remote, packet, important ? LogMask::info : LogMask::trace);
}

void LogUtil::logSender(uint16_t localPort, const udp_endpoint& remote, const uint8_t* data, unsigned count) {
    if (!TLOG_ENABLED(LogMask::trace)) return;
    logSender(localPort, remote, *decodeForLog(data, count), false);
}

void LogUtil::logSender(const tcp_endpoint& first, const tcp_endpoint& second, const uint8_t* data,
                        unsigned count) {
    logTcp(" ---> ", first, second, data, count);
}

}  // namespace telvo
