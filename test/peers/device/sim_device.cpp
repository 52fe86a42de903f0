#include "peers/device/sim_device.h"

namespace telvo::peers {

SimDevice::SimDevice(DeviceOptions options)
    : loop_(options.address, options.port, [this](const Bytes& b, const UdpEndpoint& from) {
          if (data_->handle(b, from)) return std::vector<Datagram>();
          return handshake_->handle(b, from);
      }) {
    if (options.ipxPrivate.empty()) options.ipxPrivate = options.address + ":" + std::to_string(loop_.port());
    handshake_ = std::make_unique<DeviceHandshake>(options);
    data_ = std::make_unique<DeviceDataPhase>(*handshake_, [this](const Bytes& b, const UdpEndpoint& to) { loop_.send(b, to); });
    relay_ = std::make_unique<DeviceRelay>(*data_);
    handshake_->onConnected([this](const std::shared_ptr<FacadeContextSP_CP>& context) { relay_->open(context); });
}

SimDevice::~SimDevice() {
    loop_.stop();
    data_.reset();
    relay_.reset();
}

}  // namespace telvo::peers
