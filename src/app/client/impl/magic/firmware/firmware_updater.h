#pragma once

// One firmware update of a device on the local network. Its worker thread waits for the device's
// announcement, reads the device's descriptor over TFTP, builds the application image and writes
// it to the device as "app.bin", reporting its progress to the reporter (the update service).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/client/impl/magic/firmware/progress_reporter.h"

namespace boost::asio {
class io_context;
}
namespace telvo {
class TelvoBasicThread;
}
class TftpClient;

class FirmwareUpdater : public IProgressReporter, public std::enable_shared_from_this<FirmwareUpdater> {
public:
    // Failure codes of state 6 besides the image's (2, 3): no usable descriptor, the upload failed,
    // a socket of the update could not be used (the announcement port taken, for example), and
    // no device announced itself within the wait's limit.
    enum Failure { NO_DESCRIPTOR = 1, UPLOAD_FAILED = 4, NETWORK_ERROR = 5, NO_ANNOUNCEMENT = 6 };
    static constexpr std::chrono::seconds kDefaultAnnouncementWait{300};

    static std::shared_ptr<FirmwareUpdater> createUpdater();
    ~FirmwareUpdater() override;

    void setProgressReportCallback(std::shared_ptr<IProgressReporter> reporter);
    // The device's IPv4 address when it is known: announcements from other addresses are ignored.
    void setDeviceAddress(const std::string& address) { deviceAddress_ = address; }
    // How long one TFTP round waits for an answer (tests of silent devices shorten it).
    void setTftpRoundTimeout(int32_t ms) { roundMs_ = ms; }
    // How long the worker waits for the device's announcement before the update fails.
    void setAnnouncementWait(std::chrono::milliseconds limit) { announcementWait_ = limit; }

    // Starts the worker for the device of that MAC address; false (nothing started) when the MAC
    // address or the device address cannot be read, the image is missing or the thread cannot start.
    bool doUpdate(std::shared_ptr<const std::vector<uint8_t>> image, uint32_t length, const std::string& macAddress);
    // Aborts a running update and waits for its worker to end.
    void abortUpdate();
    bool isActive() const { return active_; }
    void getProgressReport(int32_t& state, int32_t& progress, int32_t& total) const;

    void reportProgress(int32_t state, int32_t progress, int32_t total) override;

private:
    FirmwareUpdater();
    void workerFunction(const std::string& name);
    void runUpdate();
    bool readDescriptor(TftpClient& client, std::vector<uint8_t>& buffer, uint32_t& received, bool& systemBin);

    std::unique_ptr<boost::asio::io_context> io_;
    std::shared_ptr<telvo::TelvoBasicThread> worker_;
    std::atomic<bool> active_{false};
    std::atomic<bool> abort_{false};
    std::shared_ptr<const std::vector<uint8_t>> image_;
    uint32_t length_ = 0;
    std::array<uint8_t, 6> mac_{};
    std::string deviceAddress_;
    int32_t roundMs_ = 0;
    std::chrono::milliseconds announcementWait_ = kDefaultAnnouncementWait;
    std::shared_ptr<IProgressReporter> reporter_;
    std::atomic<int32_t> state_{-1}, progress_{-1}, total_{-1};
    std::mutex clientMutex_;  // guards tftp_ between the worker and abortUpdate
    std::unique_ptr<TftpClient> tftp_;
    std::mutex abortMutex_;
};

// Turns the TFTP client's transfer progress into the updater's state 4. The updater owns the
// client that owns the mapper, so the mapper's plain pointer back to it never dangles and no
// ownership cycle keeps a replaced updater alive.
class TFtpProgressMapper : public IProgressReporter {
public:
    explicit TFtpProgressMapper(FirmwareUpdater* updater) : updater_(updater) {}
    void reportProgress(int32_t state, int32_t progress, int32_t total) override;

private:
    FirmwareUpdater* updater_;
};
