#pragma once

// A simulated local device in the test's own process, keyed with the tests' pre-shared key, whose
// connections serve streams of one kind (echo, tunnels, ...).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/framing/packet_framing.h"
#include "peers/device/device_streams.h"
#include "peers/local_device/local_data_phase.h"

namespace telvo::test {

struct LocalStreamDevice {
    LocalStreamDevice(const std::string& id, device::StreamService service)
        : device(sim::LocalDataDevice::keyed(id, "abcdefghijklmnop", "ABCDEFGHIJKLMNOP", true)) {
        device::StreamServiceOptions options;
        options.config = device::defaultStreamConfig();
        options.service = service;
        device.dataPhase().onFraming([this, options](const std::shared_ptr<PacketFraming>& framing) {
            auto streams = device::DeviceStreams::serve(framing, options);
            std::lock_guard<std::mutex> lock(mutex);
            if (streams) served.push_back(streams);
        });
    }

    // Bytes every connection's streams received so far.
    uint64_t received() {
        std::lock_guard<std::mutex> lock(mutex);
        uint64_t total = 0;
        for (const auto& s : served) total += s->bytesReceived();
        return total;
    }

    // Declared before the device, whose threads use them until it is gone.
    std::mutex mutex;
    std::vector<std::shared_ptr<device::DeviceStreams>> served;
    sim::LocalDataDevice device;
};

}  // namespace telvo::test
