/*
 * Loads a firmware file into memory, hands it to a new updater and keeps the state that callers
 * poll. Starting, aborting and stopping run one at a time under operationMutex_, which is held
 * even while an old worker is being joined. That worker may still report during the join, so
 * reportProgress must take only reportMutex_, or the two would deadlock.
 */
#include "app/client/impl/magic/firmware/firmware_updater_service.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>

#include "app/client/impl/magic/firmware/firmware_updater.h"
#include "base/configuration.h"
#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

std::shared_ptr<FirmwareUpdaterService> FirmwareUpdaterService::instance_;
std::mutex FirmwareUpdaterService::singletonMutex_;

std::shared_ptr<FirmwareUpdaterService> FirmwareUpdaterService::instance() {
    std::lock_guard<std::mutex> lock(singletonMutex_);
    // The constructor is private, so make_shared could not be used here.
    if (!instance_) instance_.reset(new FirmwareUpdaterService());
    return instance_;
}

void FirmwareUpdaterService::init() { setOwnState(STARTING); }

// For callers that already hold operationMutex_, which is not recursive; forceState is the entry
// that takes it.
void FirmwareUpdaterService::setOwnState(int32_t state) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    // Until an update of this request starts, the reports of an earlier one (still running, or
    // ending as it is aborted) are not this request's.
    reportsApply_ = false;
    progress_ = 0;
    total_ = 0;
    state_ = state;
}

void FirmwareUpdaterService::forceState(state_t state) {
    std::lock_guard<std::mutex> lock(operationMutex_);
    setOwnState(state);
}

void FirmwareUpdaterService::reportProgress(int32_t state, int32_t progress, int32_t total) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    if (!reportsApply_) return;
    state_ = state;
    // Values of 0 or less keep the earlier number: after WRITTEN with -1 and -1 the last transfer
    // figures remain. A failure puts its code here, such as 4 for a failed upload.
    if (progress > 0) progress_ = progress;
    if (total > 0) total_ = total;
}

bool FirmwareUpdaterService::startUpdate(const std::string& firmwarePath, const std::string& macAddress,
                                         const std::string& deviceAddress) {
    std::lock_guard<std::mutex> lock(operationMutex_);
    init();
    std::ifstream in(firmwarePath, std::ios::binary | std::ios::ate);
    // Opened at the end, so the position is the file's size. It must fit 32 bits because doUpdate
    // takes such a length.
    const std::streamoff end = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (!in || end < 0 || end > std::numeric_limits<uint32_t>::max()) {
        setOwnState(NO_FIRMWARE_FILE);
        return false;
    }
    auto image = std::make_shared<std::vector<uint8_t>>(static_cast<std::size_t>(end));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(image->data()), end) || in.gcount() != end) {
        TLOG_WARN << "Firmware file " << firmwarePath << " could not be read whole";
        setOwnState(NO_FIRMWARE_FILE);
        return false;
    }
    // Reached only once the new file has been read whole, so an unreadable file does not abort the
    // running update.
    if (updater_) updater_->abortUpdate();
    // The previous worker has ended: its image can go.
    image_ = image;
    updater_ = FirmwareUpdater::createUpdater();
    updater_->setProgressReportCallback(shared_from_this());
    updater_->setDeviceAddress(deviceAddress);
    // Read at each start, so that a changed configuration applies to the next update.
    const int waitSeconds = Configuration::instance->firmwareDeviceWaitTimeout(!Configuration::valid());
    // A configured value of 0 or less becomes one second.
    updater_->setAnnouncementWait(std::chrono::seconds(std::max(1, waitSeconds)));
    {
        // The earlier update's worker has ended: from here on the reports are this update's.
        std::lock_guard<std::mutex> reports(reportMutex_);
        // Must precede doUpdate, whose worker may report at once.
        reportsApply_ = true;
    }
    if (!updater_->doUpdate(image_, static_cast<uint32_t>(image_->size()), macAddress)) {
        setOwnState(FAILED);
        updater_.reset();
        return false;
    }
    return true;
}

// Keeps the updater and the image, unlike stop.
void FirmwareUpdaterService::abort() {
    std::lock_guard<std::mutex> lock(operationMutex_);
    if (updater_) updater_->abortUpdate();
}

void FirmwareUpdaterService::stop() {
    std::lock_guard<std::mutex> lock(operationMutex_);
    if (!updater_) return;
    updater_->abortUpdate();
    updater_.reset();
    image_.reset();
}

void FirmwareUpdaterService::shutdown() {
    std::shared_ptr<FirmwareUpdaterService> service;
    {
        // Held only for the copy, so that instance() is not blocked while stop waits for the
        // worker.
        std::lock_guard<std::mutex> lock(singletonMutex_);
        service = instance_;
    }
    if (service) service->stop();
}

}  // namespace telvo
