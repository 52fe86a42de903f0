#pragma once

// A simulated local device that also serves the data phase after its local connects: every
// connection is keyed as its connect made it (the shared key of a pre-shared-key connect, no
// encryption after an unencrypted one), and its user messages reach the device's handlers
// (the scripted RPC application on tag 0). Test code only.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/device/device_data_phase.h"
#include "peers/local_device/sim_local_device.h"

namespace telvo {
class CryptoHelper;
}

namespace telvo::sim {

class LocalDataDevice {
public:
    // `options.dataPhase` is taken by this device.
    explicit LocalDataDevice(LocalDeviceOptions options);
    ~LocalDataDevice();
    LocalDataDevice(const LocalDataDevice&) = delete;
    LocalDataDevice& operator=(const LocalDataDevice&) = delete;

    // A device named `id` that announces pre-shared-key connects with that key (16 bytes each of
    // key id and key) and, when `unencrypted`, unencrypted ones too.
    static LocalDeviceOptions keyed(const std::string& id, const char* keyId, const char* key, bool unencrypted);

    peers::DeviceHandlers& handlers() { return data_->handlers(); }
    // The data phase, e.g. to serve streams on its framings (set before the first connect).
    peers::DeviceDataPhase& dataPhase() { return *data_; }
    LocalDevice& device() { return *device_; }
    // Local connects seen so far, keyed (pre-shared key) or not.
    size_t connects(bool keyed) const;


private:
    void noteConnect(const std::vector<uint8_t>& bytes);
    std::shared_ptr<CryptoHelper> keys(const TSI& tsi);

    uint32_t serverPart_;
    mutable std::mutex mutex_;
    std::map<uint32_t, bool> keyed_;  // by the client part of the connect
    std::mutex dataMutex_;  // guards data_ against the device's thread while it goes
    std::unique_ptr<peers::DeviceDataPhase> data_;
    std::mutex sendMutex_;  // guards device_ against a closing framing's last send while it goes
    std::unique_ptr<LocalDevice> device_;
};

}  // namespace telvo::sim
