// The legacy local dialogue with old devices.

#include "app/clientpeer/cp_connect_base_automata.h"

#include "comm/framing/utelvo_connection.h"

// The result of connectLocal decides: on failure the new connection is dropped here and the caller
// gets a null pointer, which it has to check for.
std::shared_ptr<telvo::UTelvoConnection> connectLegacyDevice(const std::string& deviceId,
                                                            const boost::asio::ip::udp::endpoint& endpoint) {
    auto connection = std::make_shared<telvo::UTelvoConnection>(deviceId);
    if (!connection->connectLocal(endpoint)) return std::shared_ptr<telvo::UTelvoConnection>();
    return connection;
}
