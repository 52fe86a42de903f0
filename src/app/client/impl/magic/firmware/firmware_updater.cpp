/*
 * Carries out one update on a worker thread: it waits for the device's announcement, fetches the
 * descriptor, builds the image and uploads it, reporting a state at each stage. The settings and
 * the image are stored before the thread starts and the worker reads them without a lock, so the
 * setters must be called before doUpdate. An abort travels through an atomic flag, which the
 * worker polls and the TFTP client is given, and through a direct call to the client. The reporter
 * is called on the worker thread.
 */
#include "app/client/impl/magic/firmware/firmware_updater.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "app/client/impl/magic/firmware/announcement_listener.h"
#include "app/client/impl/magic/firmware/device_image.h"
#include "app/client/impl/magic/firmware/tftp_client.h"
#include "base/log.h"
#include "base/telvo_basic_thread.h"
#include "base/telvo_thread_cache.h"
#include "crypto/openssl_util.h"

TELVO_LOG_MODULE(DEFAULT);

using Udp = boost::asio::ip::udp;

namespace {

constexpr uint32_t kDescriptorBufferSize = 65536;
// Bounds one wait for a datagram, and so how long an abort or the deadline can go unnoticed while
// no device announces itself.
constexpr int kAnnouncementWaitMs = 10;

// State 4 is not listed because it is reported only by TFtpProgressMapper, during a transfer.
enum State { WAITING = 1, ANNOUNCED = 2, UPLOADING = 3, WRITTEN = 5, FAILED = 6, ABORTED = 7 };

// A digest that cannot be computed yields a placeholder, so it costs the log entry its hash but
// does not stop the update.
std::string hexDigest(const uint8_t* bytes, std::size_t length) {
    const auto digest = telvo::Sha256::sha256(bytes, length);
    if (!digest) return "(unavailable)";
    std::string text;
    for (uint8_t b : *digest) {
        // Two digits and the terminating null; the byte 0x0A becomes "0a".
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

}  // namespace

void TFtpProgressMapper::reportProgress(int32_t state, int32_t progress, int32_t total) {
    // Other client states are dropped, so they cannot overwrite the updater's own state numbers.
    if (state == 2) updater_->reportProgress(4, progress, total);
}

std::shared_ptr<FirmwareUpdater> FirmwareUpdater::createUpdater() {
    return std::shared_ptr<FirmwareUpdater>(new FirmwareUpdater());
}

FirmwareUpdater::FirmwareUpdater() : io_(new boost::asio::io_context()) {}

// The worker uses this object through a plain pointer, so it must have been joined before the
// members go.
FirmwareUpdater::~FirmwareUpdater() { abortUpdate(); }

void FirmwareUpdater::setProgressReportCallback(std::shared_ptr<IProgressReporter> reporter) {
    reporter_ = std::move(reporter);
}

void FirmwareUpdater::getProgressReport(int32_t& state, int32_t& progress, int32_t& total) const {
    state = state_;
    progress = progress_;
    total = total_;
}

void FirmwareUpdater::reportProgress(int32_t state, int32_t progress, int32_t total) {
    // Stored before the reporter is called, so a reporter that asks for the progress report sees
    // the new values.
    state_ = state;
    progress_ = progress;
    total_ = total;
    if (reporter_) reporter_->reportProgress(state, progress, total);
}

bool FirmwareUpdater::doUpdate(std::shared_ptr<const std::vector<uint8_t>> image, uint32_t length,
                               const std::string& macAddress) {
    std::lock_guard<std::mutex> lock(abortMutex_);
    // The worker's handle is kept after the update ends, so a second call is refused even then;
    // another update needs a new updater.
    if (active_ || worker_) return false;  // an updater runs one update
    const auto mac = parseMacAddress(macAddress);
    if (!mac) {
        TLOG_WARN << "Firmware update refused: \"" << macAddress.substr(0, 64) << "\" is not a MAC address";
        return false;
    }
    // Checked here so that the caller gets a plain refusal; runUpdate parses the same text with
    // the overload that throws.
    if (!deviceAddress_.empty()) {
        boost::system::error_code ec;
        boost::asio::ip::make_address_v4(deviceAddress_, ec);
        if (ec) {
            TLOG_WARN << "Firmware update refused: \"" << deviceAddress_.substr(0, 64) << "\" is not an IPv4 address";
            return false;
        }
    }
    // The buffer may be longer than the length, and then only its first bytes are used. A length
    // of 0 passes here and ends later as IMAGE_TOO_SHORT.
    if (!image || image->size() < length) return false;
    mac_ = *mac;
    // Set before the thread starts, because the worker clears it as its last step. Setting it
    // afterwards could leave a finished update marked as active.
    active_ = true;
    abort_ = false;
    image_ = std::move(image);
    length_ = length;
    auto worker = std::make_shared<telvo::TelvoBasicThread>();
    if (!worker->start_thread("FirmwareUpdater", [this](std::string name) { workerFunction(name); })) {
        active_ = false;
        image_.reset();
        return false;
    }
    worker_ = std::move(worker);
    return true;
}

// Must not be called from the reporter's callback: that runs on the worker, which would then wait
// for itself to end.
void FirmwareUpdater::abortUpdate() {
    std::lock_guard<std::mutex> lock(abortMutex_);
    if (active_) {
        // Raised before the client is looked up: if the worker has not published one yet, the
        // client it publishes later already refers to a raised flag.
        abort_ = true;
        // Released at the end of this block, before the join. The worker takes the same mutex to
        // drop its client, so holding it longer would deadlock.
        std::lock_guard<std::mutex> clientLock(clientMutex_);
        if (tftp_) tftp_->abortTransfer();
    }
    // Also reclaims the thread of an update that has ended by itself.
    if (worker_ && worker_->joinable()) worker_->join();
}

// Catches whatever runUpdate throws, since an exception must not leave the thread, and turns it
// into a final state. An error raised after an abort counts as the abort.
void FirmwareUpdater::workerFunction(const std::string& name) {
    telvo::TelvoThreadRegistration registration(name);
    try {
        runUpdate();
    } catch (const std::exception& e) {
        TLOG_ERROR << "Firmware update ended by a network error: " << e.what();
        reportProgress(abort_ ? ABORTED : FAILED, abort_ ? -1 : NETWORK_ERROR, -1);
    } catch (...) {
        reportProgress(abort_ ? ABORTED : FAILED, abort_ ? -1 : NETWORK_ERROR, -1);
    }
    {
        // Under the lock, so that abortUpdate cannot call into a client that is being destroyed.
        std::lock_guard<std::mutex> clientLock(clientMutex_);
        tftp_.reset();
    }
    image_.reset();
    active_ = false;
}

// The file that could be read decides the descriptor's kind. After an abort the second name is not
// tried, because the first failure then says nothing about the device.
bool FirmwareUpdater::readDescriptor(TftpClient& client, std::vector<uint8_t>& buffer, uint32_t& received,
                                     bool& systemBin) {
    systemBin = true;
    if (client.get("system.bin", buffer.data(), kDescriptorBufferSize, received)) return true;
    if (abort_) return false;
    systemBin = false;
    return client.get("bootdata.bin", buffer.data(), kDescriptorBufferSize, received);
}

// Each return follows a report of a final state; socket errors leave as exceptions and get theirs
// in workerFunction.
void FirmwareUpdater::runUpdate() {
    reportProgress(WAITING, -1, -1);
    boost::asio::ip::address_v4 expected;
    if (!deviceAddress_.empty()) expected = boost::asio::ip::make_address_v4(deviceAddress_);
    Udp::endpoint sender;
    {
        // The block closes the listener, and with it the port, before the TFTP transfers begin.
        const auto deadline = std::chrono::steady_clock::now() + announcementWait_;
        AnnouncementListener listener(*io_);
        // Only the device being updated: its MAC address in the announcement, its address when known.
        const AnnouncementListener::Matcher matcher = [&](const uint8_t* bytes, std::size_t length,
                                                          const Udp::endpoint& from) {
            if (!from.address().is_v4()) return false;
            if (!deviceAddress_.empty() && from.address().to_v4() != expected) return false;
            return announcementCarriesMac(bytes, length, mac_);
        };
        // The abort and the deadline are looked at only when no matching datagram is waiting, so
        // an announcement already received still counts at the time limit. An abort takes
        // precedence over the deadline.
        while (!listener.getAnnouncement(sender, matcher)) {
            if (abort_) {
                reportProgress(ABORTED, -1, -1);
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                TLOG_WARN << "Firmware update: no device announced itself within "
                          << std::chrono::duration_cast<std::chrono::seconds>(announcementWait_).count() << " s";
                reportProgress(FAILED, NO_ANNOUNCEMENT, -1);
                return;
            }
            listener.waitReadable(kAnnouncementWaitMs);
        }
    }
    reportProgress(ANNOUNCED, -1, -1);
    TftpClient* client;
    {
        // Set up completely before it is published under the lock, as abortUpdate may call it from
        // then on. The plain pointer stays valid through this method, because only workerFunction
        // resets the client, afterwards.
        auto fresh = std::make_unique<TftpClient>(*io_, sender.address().to_v4());
        fresh->setProgressReportCallback(std::make_shared<TFtpProgressMapper>(this));
        fresh->setCancelFlag(&abort_);
        if (roundMs_ > 0) fresh->setRoundTimeout(roundMs_);
        std::lock_guard<std::mutex> clientLock(clientMutex_);
        tftp_ = std::move(fresh);
        client = tftp_.get();
    }

    std::vector<uint8_t> descriptorBuffer(kDescriptorBufferSize);
    uint32_t received = 0;
    bool systemBin = true;
    if (!readDescriptor(*client, descriptorBuffer, received, systemBin)) {
        // An abort also makes the transfer fail, so the flag has to be asked first to tell the two
        // apart.
        if (abort_) {
            reportProgress(ABORTED, -1, -1);
        } else {
            TLOG_WARN << "Firmware update: no descriptor from " << sender.address().to_string() << ": "
                      << client->lastError();
            reportProgress(FAILED, NO_DESCRIPTOR, -1);
        }
        return;
    }
    DeviceDescriptor descriptor;
    std::string error;
    if (!parseDeviceDescriptor(systemBin ? DescriptorKind::SystemBin : DescriptorKind::BootdataBin,
                               descriptorBuffer.data(), received, descriptor, error)) {
        TLOG_WARN << "Firmware update: descriptor " << (systemBin ? "system.bin" : "bootdata.bin") << " of "
                  << sender.address().to_string() << " refused: " << error;
        reportProgress(FAILED, NO_DESCRIPTOR, -1);
        return;
    }
    std::vector<uint8_t> image;
    const ImageFailure failure = buildApplicationImage(descriptor, image_->data(), length_, image);
    if (failure != IMAGE_OK) {
        TLOG_WARN << "Firmware update: the firmware file of " << length_ << " bytes does not fit the device (limit "
                  << descriptor.imageLimit << ", start " << descriptor.start << ")";
        // The codes 2 and 3 pass through unchanged; the Failure values 1, 4, 5 and 6 leave them
        // free.
        reportProgress(FAILED, failure, -1);
        return;
    }
    // The last check before anything is written to the device.
    if (abort_) {
        reportProgress(ABORTED, -1, -1);
        return;
    }
    // The firmware comes from a driver bundle fetched over the network: leave a record of exactly
    // what was flashed.
    TLOG_INFO << "Flashing " << sender.address().to_string() << ": firmware file of " << length_ << " bytes, SHA-256 "
              << hexDigest(image_->data(), length_) << "; app.bin of " << image.size() << " bytes, SHA-256 "
              << hexDigest(image.data(), image.size());
    // The cast cannot overflow, since parsing limits the area to 64 MiB, or 67108864 bytes.
    reportProgress(UPLOADING, 0, static_cast<int32_t>(descriptor.areaSize));
    // The result is tested before the abort flag, so an upload that completed is reported as
    // written even if an abort came in meanwhile.
    if (client->put(image.data(), static_cast<uint32_t>(image.size()), "app.bin")) {
        reportProgress(WRITTEN, -1, -1);
    } else if (abort_) {
        reportProgress(ABORTED, -1, -1);
    } else {
        TLOG_WARN << "Firmware update: writing app.bin to " << sender.address().to_string()
                  << " failed: " << client->lastError();
        reportProgress(FAILED, UPLOAD_FAILED, -1);
    }
}
