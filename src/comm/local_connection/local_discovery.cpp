/*
 * Wraps the discovery engine in two searches on the shared io service: an asynchronous one that
 * reports a single device or an error, and a blocking one that collects the ids of all devices.
 */
#include "comm/local_connection/local_discovery.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "comm/framing/telvo_error.h"
#include "util/topic/telvo_io_service.h"

namespace telvo {

LocalDiscoverOne::LocalDiscoverOne(const std::string& deviceId, uint16_t port, Callback callback)
    : LocalDiscoverOne(deviceId, port, nullptr, std::move(callback)) {}

LocalDiscoverOne::LocalDiscoverOne(const std::string& deviceId, uint16_t port, DiscoveryUtility::AnswerListener each,
                                   Callback callback) {
    std::shared_ptr<TelvoIoService> service = TelvoIoServiceSingleton::instancePtr();
    engine_ = DiscoveryUtility::create(service->getIoService(), port, deviceId);
    // The listener has to be set before start(), because it also changes when the search ends.
    if (each) engine_->listenToEveryAnswer(std::move(each));
    engine_->start([service, callback](LocalDiscoveredPeers& found) {
        boost::system::error_code ec;
        LocalDiscoveredPeer peer;
        if (found.empty()) {
            ec = make_error_code(err_device_not_found);
        } else {
            // The set is ordered by device id, so with several entries the lowest id is taken.
            peer = *found.begin();
        }
        // Posted, so the callback runs outside the engine's own; the captured service pointer
        // keeps the io service alive until then.
        boost::asio::post(service->getIoService(), [callback, ec, peer] { callback(ec, peer); });
    });
}

LocalDiscoverOne::~LocalDiscoverOne() { abort(); }

void LocalDiscoverOne::abort() { engine_->cancel(); }

// Blocks in find(), so it must not be called from an io service thread. Old ids are cleared even
// when nothing is found.
bool LocalDiscovery::findAll(std::set<std::string>& ids) {
    ids.clear();
    auto engine = DiscoveryUtility::create(TelvoIoServiceSingleton::instance(),
                                           Configuration::instance->uDevicePort(false), "*");
    LocalDiscoveredPeers peers;
    const bool found = engine->find(peers);
    for (const auto& peer : peers) ids.insert(peer.deviceId);
    return found;
}

}  // namespace telvo
