/*
 * Each datagram from the one UDP loop goes to the data phase first and reaches the handshake only
 * if the data phase does not take it. A connected handshake passes its context to the relay, which
 * works on the same data phase.
 */
#include "peers/device/sim_device.h"

#include "util/topic/telvo_io_service.h"

namespace telvo::peers {

namespace {
UdpPeerLoop makeLoop(const DeviceOptions& options, UdpPeerLoop::handler_t handler, bool onLibraryThreads) {
    if (onLibraryThreads) {
        return UdpPeerLoop(options.address, options.port, std::move(handler), TelvoIoServiceSingleton::instance());
    }
    return UdpPeerLoop(options.address, options.port, std::move(handler));
}
}  // namespace

SimDevice::SimDevice(DeviceOptions options, bool onLibraryThreads)
    : onLibraryThreads_(onLibraryThreads),
      loop_(makeLoop(
          options,
          [this](const Bytes& b, const UdpEndpoint& from) {
              // Both pointers are still null while loop_ is being built, so no datagram may be
              // delivered before the constructor ends.
              if (data_->handle(b, from)) return std::vector<Datagram>();
              return handshake_->handle(b, from);
          },
          onLibraryThreads)) {
    // Taken from the bound loop, since options.port may be 0; DeviceHandshake must get the
    // finished options.
    if (options.ipxPrivate.empty()) options.ipxPrivate = options.address + ":" + std::to_string(loop_.port());
    handshake_ = std::make_unique<DeviceHandshake>(options);
    data_ = std::make_unique<DeviceDataPhase>(*handshake_, [this](const Bytes& b, const UdpEndpoint& to) { loop_.send(b, to); });
    relay_ = std::make_unique<DeviceRelay>(*data_);
    handshake_->onConnected([this](const std::shared_ptr<FacadeContextSP_CP>& context) { relay_->open(context); });
}

void SimDevice::run() {
    if (!onLibraryThreads_) {
        loop_.run();
        return;
    }
    loop_.start();
    std::unique_lock<std::mutex> lock(stopMutex_);
    // The predicate covers a stop() that came before this wait.
    stopped_.wait(lock, [this] { return stopping_; });
}

void SimDevice::stop() {
    loop_.stop();
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_ = true;
    stopped_.notify_all();
}

SimDevice::~SimDevice() {
    loop_.stop();
    // The explicit order matters: members alone would go in reverse, relay_ before data_.
    // handshake_, which data_ was given, outlives both.
    data_.reset();
    relay_.reset();
}

}  // namespace telvo::peers
