// Whole firmware updates against the simulated boot loader in a private network namespace: the
// announcement on UDP 22022, the descriptor read and the upload of "app.bin" over TFTP port 69.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <random>

#include "app/client/impl/magic/firmware/firmware_updater.h"
#include "netns/firmware/firmware_netns.h"
#include "peers/bootloader/sim_bootloader.h"
#include "support/private_netns.h"

namespace {

using fwtest::Recorder;
using fwtest::Report;
using telvo::testpeers::SimBootLoader;
using telvo::testpeers::SimBootLoaderOptions;
using namespace std::chrono_literals;

// Runs FirmwareUpdater through complete, failed, refused and aborted updates. A typical test
// builds descriptor bytes from a Layout, lets a SimBootLoader serve them, starts an Update and
// waits for its end report, then looks at what the device was asked for and received. The updater
// works on its own thread, so the tests follow it through the reports in the shared Recorder.
// Expected images are computed here without the updater's code. Updates are started for kMac
// unless a test passes another text.
const char* const kMac = "00:1A:2B:3C:4D:5E";

// Writes v as four bytes from offset at on: 0x200 becomes 00 02 00 00 in little-endian and 00 00
// 02 00 in big-endian order. There is no bounds check, so at + 4 must not exceed the size of d.
void put32(std::vector<uint8_t>& d, std::size_t at, uint32_t v, bool little) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(little ? v >> (8 * i) : v >> (24 - 8 * i));
}

uint32_t get32(const std::vector<uint8_t>& d, std::size_t at, bool little) {
    uint32_t v = 0;
    // The cast comes before the shift, because a byte promoted to int could be shifted into the
    // sign bit.
    for (int i = 0; i < 4; ++i) v |= uint32_t(d[at + i]) << (little ? 8 * i : 24 - 8 * i);
    return v;
}

// The image starts at start1 + start2 in the firmware file and is area bytes long. checksum is an
// address on the same scale as that start, not an offset into the image, and limit is the longest
// firmware file the device takes.
struct Layout {
    uint32_t limit, start1, start2, area, checksum;
};

std::vector<uint8_t> systemBin(bool little, const Layout& l) {
    std::vector<uint8_t> d(46, 0);
    // Apart from the order of the fields' bytes, the position of this 0xFF is what differs between
    // the two byte orders.
    d[little ? 0 : 1] = 0xFF;
    put32(d, 14, l.limit, little);
    put32(d, 26, l.start1, little);
    put32(d, 30, l.start2, little);
    put32(d, 34, l.area, little);
    put32(d, 42, l.checksum, little);
    return d;
}

// This descriptor has no checksum field, so l.checksum is ignored and the address follows from the
// byte order, as the whole-update test computes it.
std::vector<uint8_t> bootdataBin(bool little, const Layout& l) {
    std::vector<uint8_t> d(32, 0);
    // The word is written little-endian in both cases: the bytes are 01 00 00 00 for little and 00
    // 00 01 00 for big. Passing little here would give 00 00 00 01 if the value were 1 in
    // big-endian order, which is a different marker.
    put32(d, 0, little ? 1 : 0x00010000, true);
    put32(d, 8, l.limit, little);
    put32(d, 20, l.start1, little);
    put32(d, 24, l.start2, little);
    put32(d, 28, l.area, little);
    return d;
}

std::vector<uint8_t> firmware(std::size_t n) {
    std::mt19937 random(static_cast<unsigned>(n));
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(random());
    return v;
}

// What the device must receive, computed here on its own: the area in 0xFF, the firmware from
// the start on, and the word that makes the checksum come out.
std::vector<uint8_t> expectedImage(const std::vector<uint8_t>& fw, bool little, uint32_t start, uint32_t area,
                                   uint32_t checksumAddress) {
    std::vector<uint8_t> image(area, 0xFF);
    // Stops at the end of the area or of the firmware, whichever comes first; what the firmware
    // does not reach stays 0xFF.
    for (uint32_t i = 0; i < area && start + i < fw.size(); ++i) image[i] = fw[start + i];
    uint32_t sum = 0;
    // Adds the words modulo 2^32, including what the checksum slot holds at this point, so the sum
    // has to be taken before the slot is overwritten. The area must be a multiple of 4, or the
    // last read would pass the end.
    for (uint32_t at = 0; at < area; at += 4) sum += get32(image, at, little);
    // ~sum + 1 is the negative of the sum: 5 gives 0xFFFFFFFB. Subtracting start turns the address
    // into an offset, for example 0x200 + 4092 into 4092, the last word of a 4096-byte area.
    put32(image, checksumAddress - start, ~sum + 1, little);
    return image;
}

// One update with its recorder, which is attached in the constructor so that no report is missed
// once start is called. A roundMs of 0 keeps the updater's own TFTP timeout.
struct Update {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<FirmwareUpdater> updater = FirmwareUpdater::createUpdater();
    std::shared_ptr<std::vector<uint8_t>> image;

    explicit Update(std::vector<uint8_t> fw, int32_t roundMs = 0)
        : image(std::make_shared<std::vector<uint8_t>>(std::move(fw))) {
        updater->setProgressReportCallback(recorder);
        if (roundMs > 0) updater->setTftpRoundTimeout(roundMs);
    }
    bool start(const char* mac = kMac) {
        return updater->doUpdate(image, static_cast<uint32_t>(image->size()), mac);
    }
    // An update ends with exactly one of these: 5 when it completed, 6 when it failed, 7 when it
    // was aborted.
    Report end() { return recorder->waitFor({5, 6, 7}); }
};

// An ASSERT or a return in the body leaves only the body, and the skip leaves only this helper, so
// tests do nothing after calling it.
template <class F>
void inNamespace(F body) {
    std::string why;
    if (!testsupport::runInPrivateNetns(body, why)) GTEST_SKIP() << why;
}

// Returns null after recording the failure, since an ASSERT cannot be used in a function that
// returns a value. Callers check for null and return.
std::unique_ptr<SimBootLoader> startDevice(SimBootLoaderOptions options) {
    auto device = std::make_unique<SimBootLoader>(std::move(options));
    std::string error;
    if (!device->start(error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return device;
}

struct WholeUpdate {
    const char* what;
    bool little;
    bool bootdata;          // the device has no "system.bin"
    bool answerFromNewPort;
    bool macAsText;
    std::size_t firmwareLength;
    Layout layout;
};

class WholeUpdates : public ::testing::TestWithParam<WholeUpdate> {};

TEST_P(WholeUpdates, AppBinIsTheExpectedImage) {
    const WholeUpdate c = GetParam();
    inNamespace([&] {
        SimBootLoaderOptions options;
        options.answerFromNewPort = c.answerFromNewPort;
        options.macAsText = c.macAsText;
        // The device gets only one of the two files. Without "system.bin" the updater has to go on
        // to "bootdata.bin", which the request order below confirms.
        if (c.bootdata) {
            options.files["bootdata.bin"] = bootdataBin(c.little, c.layout);
        } else {
            options.files["system.bin"] = systemBin(c.little, c.layout);
        }
        auto device = startDevice(options);
        if (!device) return;
        const auto fw = firmware(c.firmwareLength);
        Update run(fw);
        ASSERT_TRUE(run.start());
        EXPECT_EQ(Report(5, -1, -1), run.end());
        // The end report comes from the updater's side, so wait until the device has the complete
        // upload before reading it.
        ASSERT_TRUE(device->waitForAppBin(30s));
        const uint32_t start = c.layout.start1 + c.layout.start2;
        // Both fixed addresses lie inside the area of their cases: 0x6028 is offset 0x28 from
        // start 0x6000, and 0xA400 is offset 0x400 from start 0x9000 + 0x1000.
        const uint32_t checksum = c.bootdata ? (c.little ? 0x6028 : 0xA400) : c.layout.checksum;
        EXPECT_EQ(expectedImage(fw, c.little, start, c.layout.area, checksum), device->appBin());
        const auto reports = run.recorder->reports();
        // The checks below index the first two and the last two reports.
        ASSERT_GE(reports.size(), 4u);
        EXPECT_EQ(Report(1, -1, -1), reports[0]);
        EXPECT_EQ(Report(2, -1, -1), reports[1]);
        EXPECT_EQ(Report(4, static_cast<int32_t>(c.layout.area), static_cast<int32_t>(c.layout.area)),
                  reports[reports.size() - 2]);
        const std::vector<std::string> fileOrder =
            c.bootdata ? std::vector<std::string>{"system.bin", "bootdata.bin", "app.bin"}
                       : std::vector<std::string>{"system.bin", "app.bin"};
        EXPECT_EQ(fileOrder, device->requests());
        run.updater->abortUpdate();  // after the end: only joins the worker
        EXPECT_FALSE(run.updater->isActive());
        // An abort after the end must not add a report 7.
        EXPECT_EQ(Report(5, -1, -1), run.recorder->reports().back());
    });
}

// The first case takes 4096 bytes from offset 0x200 of 5000, so firmware fills the area. The
// second has a firmware exactly as long as its limit, 3000; from offset 64 on it gives 2936 bytes,
// and 1160 bytes stay 0xFF. The third has 700 bytes past its start for an area of 1024, so 324
// stay 0xFF. The last fills its 2048 bytes exactly.
INSTANTIATE_TEST_SUITE_P(
    Firmware, WholeUpdates,
    ::testing::Values(
        WholeUpdate{"little-endian system.bin, device answers from port 69", true, false, false, true, 5000,
                    {8192, 0x100, 0x100, 4096, 0x200 + 4092}},
        WholeUpdate{"big-endian system.bin, answers from new ports, raw MAC", false, false, true, false, 3000,
                    {3000, 0x40, 0, 4096, 0x40 + 8}},
        WholeUpdate{"little-endian bootdata.bin after system.bin is missing", true, true, false, true, 0x6000 + 700,
                    {0x10000, 0x6000, 0, 1024, 0}},
        WholeUpdate{"big-endian bootdata.bin", false, true, true, true, 0xA000 + 2048, {0x20000, 0x9000, 0x1000, 2048, 0}}),
    [](const ::testing::TestParamInfo<WholeUpdate>& info) { return "Case" + std::to_string(info.index); });

TEST(FirmwareUpdater, SilentDeviceFailsAfterTheRetries) {
    inNamespace([&] {
        SimBootLoaderOptions options;
        options.silent = true;
        auto device = startDevice(options);
        if (!device) return;
        // Rounds of 100 ms keep the ten unanswered requests short.
        Update run(firmware(100), 100);
        ASSERT_TRUE(run.start());
        EXPECT_EQ(Report(6, 1, -1), run.end());
        const std::vector<std::string> requests = device->requests();
        // Each descriptor name is asked for five times before the update gives up, and "app.bin"
        // is never requested.
        EXPECT_EQ(10u, requests.size());
        EXPECT_EQ(5, std::count(requests.begin(), requests.end(), "system.bin"));
        EXPECT_EQ(5, std::count(requests.begin(), requests.end(), "bootdata.bin"));
    });
}

TEST(FirmwareUpdater, AbortWhileWaitingForTheDevice) {
    inNamespace([&] {
        // No device is started, so the update stays in its waiting state until the abort.
        Update run(firmware(100));
        ASSERT_TRUE(run.start());
        ASSERT_EQ(Report(1, -1, -1), run.recorder->waitFor({1}));
        EXPECT_TRUE(run.updater->isActive());
        run.updater->abortUpdate();
        EXPECT_FALSE(run.updater->isActive());
        // Read without waiting: by the time abortUpdate returns, the final report has been made.
        EXPECT_EQ(Report(7, -1, -1), run.recorder->reports().back());
    });
}

TEST(FirmwareUpdater, AbortDuringTheUploadEndsItAtOnce) {
    inNamespace([&] {
        SimBootLoaderOptions options;
        // An area of 8 MiB is 16384 blocks of 512 bytes, which leaves time to abort in the middle
        // of the upload.
        const Layout layout{8 << 20, 0, 0, 8 << 20, 0};
        options.files["system.bin"] = systemBin(true, layout);
        auto device = startDevice(options);
        if (!device) return;
        Update run(firmware(8 << 20));
        ASSERT_TRUE(run.start());
        ASSERT_EQ(4, std::get<0>(run.recorder->waitFor({4})));
        // Wait for the upload itself (its progress has the area as total).
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool uploading = false;
        while (!uploading && std::chrono::steady_clock::now() < deadline) {
            // Code 4 alone is not enough, so the total has to match the area as well. Each round
            // scans all the reports so far, so a match between two polls is not lost.
            for (const auto& r : run.recorder->reports()) uploading |= std::get<0>(r) == 4 && std::get<2>(r) == (8 << 20);
            if (!uploading) std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(uploading);
        const auto before = std::chrono::steady_clock::now();
        run.updater->abortUpdate();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
        EXPECT_EQ(Report(7, -1, -1), run.recorder->reports().back());
        EXPECT_FALSE(device->waitForAppBin(1s)) << "the aborted upload never completes";
    });
}

// Another device announcing itself first (with its own MAC) is not flashed: the update waits for
// the device it was started for.
TEST(FirmwareUpdater, AnnouncementOfAnotherMacIsIgnored) {
    inNamespace([&] {
        // The checksum address 1020 is the last word of the 1024-byte area that starts at 0.
        const Layout layout{4096, 0, 0, 1024, 1020};
        SimBootLoaderOptions other;
        other.address = "127.0.0.2";
        // Differs from kMac in the last byte only, 5F for 5E, so a comparison that stops early
        // would be caught.
        other.mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
        other.files["system.bin"] = systemBin(true, layout);
        auto wrong = startDevice(other);
        if (!wrong) return;
        Update run(firmware(1024));
        ASSERT_TRUE(run.start());
        ASSERT_EQ(1, std::get<0>(run.recorder->waitFor({1})));
        // Several of its announcements go by unanswered.
        std::this_thread::sleep_for(400ms);
        EXPECT_TRUE(wrong->requests().empty());
        SimBootLoaderOptions right;
        right.files["system.bin"] = systemBin(true, layout);
        auto device = startDevice(right);
        if (!device) return;
        EXPECT_EQ(Report(5, -1, -1), run.end());
        EXPECT_TRUE(device->waitForAppBin(10s));
        // Checked again at the end, because the other device was still there during the whole
        // update.
        EXPECT_TRUE(wrong->requests().empty());
    });
}

TEST(FirmwareUpdater, AnnouncementFromAnotherAddressIsIgnored) {
    inNamespace([&] {
        const Layout layout{4096, 0, 0, 1024, 1020};
        SimBootLoaderOptions options;
        options.address = "127.0.0.3";
        options.files["system.bin"] = systemBin(true, layout);
        auto device = startDevice(options);
        if (!device) return;
        Update run(firmware(1024));
        run.updater->setDeviceAddress("127.0.0.4");
        ASSERT_TRUE(run.start());
        // Nothing signals an ignored announcement, so the test allows some time for a request that
        // must not come.
        std::this_thread::sleep_for(400ms);
        EXPECT_TRUE(device->requests().empty());
        run.updater->abortUpdate();
        EXPECT_EQ(Report(7, -1, -1), run.recorder->reports().back());
    });
}

// One descriptor and firmware length that must be turned down, with the exact end report expected
// for it.
struct Refused {
    const char* what;
    std::vector<uint8_t> descriptor;
    std::size_t firmwareLength;
    Report end;
};

class RefusedUpdates : public ::testing::TestWithParam<Refused> {};

// Nothing is written to the device when its descriptor or the firmware file does not fit.
TEST_P(RefusedUpdates, NothingIsWritten) {
    const Refused c = GetParam();
    inNamespace([&] {
        SimBootLoaderOptions options;
        options.files["system.bin"] = c.descriptor;
        auto device = startDevice(options);
        if (!device) return;
        Update run(firmware(c.firmwareLength));
        ASSERT_TRUE(run.start());
        EXPECT_EQ(c.end, run.end()) << c.what;
        // The descriptor is the only file asked for: there is no "app.bin" upload, and an unusable
        // "system.bin" does not lead on to "bootdata.bin".
        EXPECT_EQ(std::vector<std::string>{"system.bin"}, device->requests()) << c.what;
    });
}

// The values sit close to the bounds: 0xFFFFFFFC is a multiple of 4 and fails by size alone,
// checksum 1024 is the first address past an area of 1024, 1022 leaves a remainder of 2, 100 bytes
// exceed a limit of 99 by one, and start 100 + 1 lies past a firmware of 100. Descriptor faults
// end with code 1, the limit with 3 and the start with 2.
INSTANTIATE_TEST_SUITE_P(
    Firmware, RefusedUpdates,
    ::testing::Values(Refused{"area of 4 GiB - 4", systemBin(true, {~0u, 0, 0, 0xFFFFFFFC, 0}), 100, {6, 1, -1}},
                      Refused{"checksum outside the area", systemBin(false, {4096, 0, 0, 1024, 1024}), 100, {6, 1, -1}},
                      Refused{"area not a word multiple", systemBin(true, {4096, 0, 0, 1022, 0}), 100, {6, 1, -1}},
                      Refused{"descriptor cut short", std::vector<uint8_t>(20, 0xFF), 100, {6, 1, -1}},
                      Refused{"firmware longer than the limit", systemBin(true, {99, 0, 0, 1024, 0}), 100, {6, 3, -1}},
                      Refused{"start beyond the firmware", systemBin(true, {4096, 100, 1, 1024, 101}), 100, {6, 2, -1}}),
    [](const ::testing::TestParamInfo<Refused>& info) { return "Case" + std::to_string(info.index); });

// Needs no namespace: start refuses the text before any update becomes active, and not even a
// first report is made.
TEST(FirmwareUpdater, UnreadableMacAddressStartsNothing) {
    Update run(firmware(10));
    EXPECT_FALSE(run.start("not a mac"));
    EXPECT_FALSE(run.updater->isActive());
    EXPECT_TRUE(run.recorder->reports().empty());
}

}  // namespace
