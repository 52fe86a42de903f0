// The three firmware pages through telvoFetchUrl, with the firmware in an installed driver bundle
// and the simulated boot loader in a private network namespace: version checks, refusals, and an
// update started by the perform page and polled to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/telvo_thread_cache.h"
#include "peers/bootloader/sim_bootloader.h"
#include "support/private_netns.h"
#include "support/process_probe.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"
#include "unit/runtime/wait_for.h"

namespace {

using telvo::test::TempDir;
using testsupport::threadsNamed;
using testsupport::udpPortTaken;
using telvo::test::writeText;
using telvo::testpeers::SimBootLoader;
using telvo::testpeers::SimBootLoaderOptions;
using namespace std::chrono_literals;

struct Fetched {
    int status = -1;
    std::string body;
    std::string mime;
};

class FirmwarePages : public ::testing::Test {
protected:
    void SetUp() override {
        if (!configuration().empty()) writeText(home_.path() + "/configuration/telvo_config.ini", configuration());
        ASSERT_EQ(TELVO_OK, telvoStartup(home_.path().c_str()));
        ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&session_));
        char token[128];
        size_t length = 0;
        ASSERT_EQ(TELVO_OK, telvoGetSessionToken(session_, token, sizeof token, &length));
        key_.assign(token, length);
    }
    void TearDown() override {
        telvoCloseSession(session_);
        telvoShutdown();
    }

    // Named even where it is the default: a configuration read by an earlier case of the program
    // (the short wait below) keeps its values for keys a later file leaves out, and a 1 s wait could
    // end before a loaded machine's first poll sees the update waiting.
    virtual std::string configuration() const { return "firmwareDeviceWaitTimeout=300\n"; }

    Fetched fetch(const std::string& url) {
        char* document = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        Fetched f;
        f.status = telvoFetchUrl(session_, url.c_str(), &document, &length, &mime);
        if (document != nullptr) f.body.assign(document, length);
        if (mime != nullptr) f.mime = mime;
        telvoFree(document);
        telvoFree(mime);
        return f;
    }
    // The session key, URL-encoded (it is base64).
    std::string key() const {
        std::string out;
        for (char c : key_) {
            if (c == '+') out += "%2B";
            else if (c == '/') out += "%2F";
            else if (c == '=') out += "%3D";
            else out += c;
        }
        return out;
    }
    void installFirmware(const std::string& host, const std::string& versionText, const std::string& firmware) {
        const std::string dir = home_.path() + "/html_dd/" + host + "/firmware";
        writeText(dir + "/version.txt", versionText);
        writeText(dir + "/firmware.bin", firmware);
    }
    std::string poll(const std::string& extra = "") { return fetch("telvo://self/poll_update_status_jsonp?callback=cb" + extra).body; }
    // Polls until the state is one of the end states (or the limit); the last answer.
    std::string pollToEnd(std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string answer;
        while (std::chrono::steady_clock::now() < deadline) {
            answer = poll();
            for (const char* end : {"\"state\": 5", "\"state\": 6", "\"state\": 7", "\"state\": 8", "\"state\": 10"}) {
                if (answer.find(end) != std::string::npos) return answer;
            }
            std::this_thread::sleep_for(20ms);
        }
        return answer;
    }

    TempDir home_;
    telvo_opaque_handle* session_ = nullptr;
    std::string key_;
};

TEST_F(FirmwarePages, CheckComparesDottedVersions) {
    const struct {
        const char* bundle;
        const char* running;
        const char* shouldUpdate;
    } cases[] = {
        {"1.2.3", "1.2", "true"},  {"1.2", "1.2.0", "false"}, {"1.10", "1.9", "true"},
        {"1.9", "1.10", "false"},  {"2.0\r\n", "1.99", "true"}, {"1.x", "1.0", "false"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string host = "dev" + std::to_string(n++);
        installFirmware(host, c.bundle, "firmware");
        const Fetched f =
            fetch("telvo://self/check_for_update_jsonp?callback=cb&host=" + host + "&currentVersion=" + c.running);
        ASSERT_EQ(TELVO_OK, f.status);
        EXPECT_EQ("application/json", f.mime);
        const std::string version = std::string(c.bundle).substr(0, std::string(c.bundle).find('\r'));
        EXPECT_EQ(std::string("cb({ \"check_ok\": true, \"should_update\": ") + c.shouldUpdate + ", \"new_version\": \"" +
                      version + "\" })",
                  f.body)
            << c.bundle << " against " << c.running;
    }
    // No bundle: nothing to offer.
    const Fetched none = fetch("telvo://self/check_for_update_jsonp?callback=cb&host=nobundle&currentVersion=1");
    EXPECT_EQ("cb({ \"check_ok\": true, \"should_update\": false, \"new_version\": \"\" })", none.body);
    // A host that is no plain host name never names a folder.
    const Fetched odd = fetch("telvo://self/check_for_update_jsonp?callback=cb&host=..%2F..&currentVersion=1");
    EXPECT_NE(std::string::npos, odd.body.find("\"should_update\": false")) << odd.body;
}

TEST_F(FirmwarePages, PerformNeedsTheSessionKeyAndANewerFirmware) {
    installFirmware("olddevice", "1.2", "firmware");
    const Fetched refused = fetch("telvo://self/perform_firmware_update?host=olddevice&currentVersion=1.0&macAddr=00:1a:2b:3c:4d:5e");
    EXPECT_EQ(std::string::npos, refused.body.find("has started")) << refused.body;
    EXPECT_NE(std::string::npos, refused.body.find("role=\"alert\"")) << refused.body;  // the error page
    EXPECT_EQ(std::string::npos, poll().find("\"state\": 9"));

    const Fetched same = fetch("telvo://self/perform_firmware_update?host=olddevice&currentVersion=1.2.0&macAddr=00:1a:2b:3c:4d:5e&session_key=" + key());
    ASSERT_EQ(TELVO_OK, same.status);
    EXPECT_NE(std::string::npos, same.body.find("No newer firmware")) << same.body;
    EXPECT_EQ("cb({ \"update_active\": true, \"state\": 10, \"progress\": 0, \"max\": 0 })", poll());
}

TEST_F(FirmwarePages, UpdateEndToEndAndAbort) {
    std::string why;
    const bool ran = testsupport::runInPrivateNetns(
        [&] {
            // A device with a little-endian system.bin: limit 64 KiB, start 0x100, area 2 KiB,
            // checksum word at the area's end.
            std::vector<uint8_t> descriptor(46, 0);
            descriptor[0] = 0xFF;
            auto put = [&](std::size_t at, uint32_t v) {
                for (int i = 0; i < 4; ++i) descriptor[at + i] = static_cast<uint8_t>(v >> (8 * i));
            };
            put(14, 0x10000);
            put(26, 0x100);
            put(34, 2048);
            put(42, 0x100 + 2044);
            SimBootLoaderOptions options;
            options.files["system.bin"] = descriptor;
            SimBootLoader device(options);
            std::string error;
            ASSERT_TRUE(device.start(error)) << error;

            std::string firmware(3000, '\0');
            std::mt19937 random(5);
            for (auto& c : firmware) c = static_cast<char>(random());
            installFirmware("mydevice", "2.1.0\n", firmware);
            const Fetched started = fetch("telvo://self/perform_firmware_update?host=mydevice&currentVersion=2.0.9"
                                          "&macAddr=00-1A-2B-3C-4D-5E&session_key=" + key());
            ASSERT_EQ(TELVO_OK, started.status);
            EXPECT_EQ("text/html", started.mime);
            EXPECT_NE(std::string::npos, started.body.find("firmware 2.1.0 has started")) << started.body;
            EXPECT_EQ("cb({ \"update_active\": true, \"state\": 5, \"progress\": 2048, \"max\": 2048 })", pollToEnd());
            ASSERT_TRUE(device.waitForAppBin(10s));
            const std::vector<uint8_t> appBin = device.appBin();
            ASSERT_EQ(2048u, appBin.size());
            EXPECT_TRUE(std::equal(appBin.begin(), appBin.begin() + 2044,
                                   reinterpret_cast<const uint8_t*>(firmware.data()) + 0x100));
            uint32_t sum = 0;
            for (std::size_t at = 0; at < 2048; at += 4) {
                sum += uint32_t(appBin[at]) | uint32_t(appBin[at + 1]) << 8 | uint32_t(appBin[at + 2]) << 16 |
                       uint32_t(appBin[at + 3]) << 24;
            }
            // The checksum word is 0 minus the sum of the words with the firmware's own bytes in its
            // place, so the words now sum to 0 minus those bytes.
            const uint8_t* old = reinterpret_cast<const uint8_t*>(firmware.data()) + 0x100 + 2044;
            const uint32_t oldWord = uint32_t(old[0]) | uint32_t(old[1]) << 8 | uint32_t(old[2]) << 16 | uint32_t(old[3]) << 24;
            EXPECT_EQ(0u - oldWord, sum);

            // A second update for a device that never shows up, aborted through the poll page:
            // without the key the abort is refused, with it the update ends in state 7.
            installFirmware("otherdevice", "3", "0123456789abcdef");
            fetch("telvo://self/perform_firmware_update?host=otherdevice&currentVersion=2&macAddr=02:00:00:00:00:01&session_key=" + key());
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (poll().find("\"state\": 1,") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_NE(std::string::npos, poll().find("\"state\": 1,"));
            const std::string refused = poll("&action=abort");
            // A JSONP path refuses in JSON, wrapped in its callback.
            EXPECT_EQ(0u, refused.find("cb({")) << refused;
            EXPECT_NE(std::string::npos, refused.find("\"event\" : 2000060")) << refused;
            EXPECT_NE(std::string::npos, poll().find("\"state\": 1,"));
            EXPECT_EQ("cb({ \"update_active\": true, \"state\": 7, \"progress\": 0, \"max\": 0 })",
                      poll("&action=abort&session_key=" + key()));
        },
        why);
    if (!ran) GTEST_SKIP() << why;
}

// An update waits for its device until shutdown at most: shutdown ends its worker and frees the
// announcement port.
TEST_F(FirmwarePages, ShutdownEndsAnUpdateWaitingForItsDevice) {
    std::string why;
    const bool ran = testsupport::runInPrivateNetns(
        [&] {
            // The registry gives the library's threads their names.
            telvo::TelvoThreadCache_RegisterMainThread("test-main");
            installFirmware("absentdevice", "3", "0123456789abcdef");
            fetch("telvo://self/perform_firmware_update?host=absentdevice&currentVersion=2&macAddr=02:00:00:00:00:02"
                  "&session_key=" + key());
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (poll().find("\"state\": 1,") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            const std::string waiting = poll();
            ASSERT_NE(std::string::npos, waiting.find("\"state\": 1,")) << waiting;
            EXPECT_TRUE(udpPortTaken(22022));
            EXPECT_EQ(1, threadsNamed("FirmwareUpdater"));
            telvoCloseSession(session_);
            ASSERT_EQ(TELVO_OK, telvoShutdown());
            EXPECT_FALSE(udpPortTaken(22022));
            EXPECT_EQ(0, threadsNamed("FirmwareUpdater"));
            telvo::TelvoThreadCache_UnregisterMainThread();
            // The library starts again as usual (the fixture's end shuts it down).
            ASSERT_EQ(TELVO_OK, telvoStartup(home_.path().c_str()));
            ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&session_));
        },
        why);
    if (!ran) GTEST_SKIP() << why;
}

// The wait for the device has the configured bound; past it the poll page reports the failure
// (state 6, failure 6: no device announced itself) and the port is free again.
class FirmwarePagesShortWait : public FirmwarePages {
protected:
    std::string configuration() const override { return "firmwareDeviceWaitTimeout=1\n"; }
};

TEST_F(FirmwarePagesShortWait, TheWaitForTheDeviceEndsAtItsBound) {
    std::string why;
    const bool ran = testsupport::runInPrivateNetns(
        [&] {
            installFirmware("absentdevice", "3", "0123456789abcdef");
            const auto started = std::chrono::steady_clock::now();
            fetch("telvo://self/perform_firmware_update?host=absentdevice&currentVersion=2&macAddr=02:00:00:00:00:02"
                  "&session_key=" + key());
            EXPECT_EQ("cb({ \"update_active\": true, \"state\": 6, \"progress\": 6, \"max\": 0 })", pollToEnd());
            EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
            EXPECT_TRUE(telvo_test::waitFor([] { return !udpPortTaken(22022); }, 30s));
            // The next request's verdict stands alone: the failed update's progress is not shown with it.
            fetch("telvo://self/perform_firmware_update?host=absentdevice&currentVersion=3&macAddr=02:00:00:00:00:02"
                  "&session_key=" + key());
            EXPECT_EQ("cb({ \"update_active\": true, \"state\": 10, \"progress\": 0, \"max\": 0 })", poll());
        },
        why);
    if (!ran) GTEST_SKIP() << why;
}

TEST_F(FirmwarePages, MissingFirmwareFileAndParameters) {
    const Fetched missing = fetch("telvo://self/check_for_update_jsonp?callback=cb&host=x");
    EXPECT_NE(std::string::npos, missing.body.find("currentVersion")) << missing.body;
    // A version.txt without its firmware.bin offers nothing.
    writeText(home_.path() + "/html_dd/halfdevice/firmware/version.txt", "9.9");
    const Fetched f = fetch("telvo://self/check_for_update_jsonp?callback=cb&host=halfdevice&currentVersion=1");
    EXPECT_NE(std::string::npos, f.body.find("\"should_update\": false")) << f.body;
}

}  // namespace
