// The legacy local dialogue with old devices, where this build has it.

#include "app/clientpeer/cp_connect_base_automata.h"

#include "base/log.h"

#if __has_include("comm/framing/utelvo_connection.h")
#include "comm/framing/utelvo_connection.h"
#define TELVO_CLIENTPEER_HAS_LEGACY 1
#endif

TELVO_LOG_MODULE(DEFAULT);

#ifdef TELVO_CLIENTPEER_HAS_LEGACY

std::shared_ptr<telvo::UTelvoConnection> connectLegacyDevice(const std::string& deviceId,
                                                            const boost::asio::ip::udp::endpoint& endpoint) {
    auto connection = telvo::UTelvoConnection::create(deviceId);
    if (!connection || !connection->connectLocal(endpoint)) return std::shared_ptr<telvo::UTelvoConnection>();
    return connection;
}

#else

std::shared_ptr<telvo::UTelvoConnection> connectLegacyDevice(const std::string& deviceId,
                                                            const boost::asio::ip::udp::endpoint& endpoint) {
    TLOG_ERROR << "Device " << deviceId << " at " << endpoint << " speaks only the legacy dialogue, which this build lacks";
    return std::shared_ptr<telvo::UTelvoConnection>();
}

#endif
