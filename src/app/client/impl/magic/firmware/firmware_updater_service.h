#pragma once

// The process-wide firmware update service: the firmware pages start an update from a firmware
// file through it, abort it and read its state, progress and total.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/client/impl/magic/firmware/progress_reporter.h"

class FirmwareUpdater;

namespace telvo {

class FirmwareUpdaterService : public IProgressReporter, public std::enable_shared_from_this<FirmwareUpdaterService> {
public:
    enum state_t {
        NO_UPDATE = 0,  // nothing started yet in this process
        WAITING_FOR_DEVICE = 1,
        DEVICE_ANNOUNCED = 2,
        UPLOAD_STARTING = 3,
        TRANSFERRING = 4,
        WRITTEN = 5,
        FAILED = 6,
        ABORTED = 7,
        NO_FIRMWARE_FILE = 8,
        STARTING = 9,
        NO_NEWER_FIRMWARE = 10
    };

    static std::shared_ptr<FirmwareUpdaterService> instance();
    // Library shutdown: aborts the running update, waits for its worker (which frees the
    // announcement port) and lets the updater go. Creates no service when there is none.
    static void shutdown();

    // Starts an update of the device with that MAC address from the firmware file (a running
    // update is aborted first). The device's IPv4 address, when given, must match the announcement's
    // sender as well. The wait for the device is bounded by firmwareDeviceWaitTimeout. False when
    // nothing was started: state 8 for a file that cannot be read, 6 for an update that did not start.
    bool startUpdate(const std::string& firmwarePath, const std::string& macAddress,
                     const std::string& deviceAddress = std::string());
    void abort();
    void stop();
    // A verdict that ends a request without an update (no file, nothing newer): the progress of an
    // earlier update must not be shown beside it, nor its later reports replace it (it stands
    // until the next update starts).
    void forceState(state_t state);
    void init();
    void reportProgress(int32_t state, int32_t progress, int32_t total) override;

    int32_t state() const { return state_; }
    int32_t progress() const { return progress_; }
    int32_t total() const { return total_; }

private:
    FirmwareUpdaterService() = default;
    // A state of the service's own (a request's verdict), which no report of a running update
    // replaces until the next update starts.
    void setOwnState(int32_t state);

    static std::shared_ptr<FirmwareUpdaterService> instance_;
    static std::mutex singletonMutex_;

    std::mutex operationMutex_;  // one start or abort at a time
    std::shared_ptr<FirmwareUpdater> updater_;
    std::atomic<int32_t> progress_{0}, total_{0}, state_{NO_UPDATE};
    // Orders the reports against the service's own states: a report that was accepted cannot land
    // after a verdict set since.
    std::mutex reportMutex_;
    bool reportsApply_ = true;
    std::shared_ptr<std::vector<uint8_t>> image_;
};

}  // namespace telvo
