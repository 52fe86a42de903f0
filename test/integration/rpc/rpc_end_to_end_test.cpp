// Device RPC calls through the C interface, end to end: start-up with a temporary home, a profile
// made at test time (a user certificate of a test CA, its key under a password), a session, the
// device's query definitions, and telvoRpcInvoke against the simulated devices on loopback.
// Remote: the device id 127.0.0.1 resolves to the simulated basestation, whose port is the
// configured controller port. Local: local discovery searches from the loopback interface only and
// asks the configured device port of this host, where a simulated local device named 127.0.0.2
// answers (the remote attempt for that id finds no basestation at 127.0.0.2).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/configuration.h"
#include "comm/local_connection/discovery_utility.h"
#include "peers/local_device/local_data_phase.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_data_phase.h"
#include "peers/device/device_handshake.h"
#include "peers/device/device_rpc.h"
#include "support/handshake_pki.h"
#include "support/scripted_device.h"
#include "support/loopback_only.h"
#include "support/user_profile.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"

namespace telvo {
namespace {

using Clock = std::chrono::steady_clock;
using peers::Bytes;
using peers::Datagram;
using peers::UdpEndpoint;

constexpr const char* kDeviceId = "127.0.0.1";
constexpr const char* kLocalId = "127.0.0.2";
constexpr const char* kPassword = "profile-secret";
constexpr const char* kProfile = "user1@example.com";

const char* const kQueries =
    "<utelvo_queries>"
    "<query id=\"258\" name=\"status.json\"><request><parameter name=\"a\" type=\"uint16\"/></request>"
    "<response><parameter name=\"a\" type=\"uint16\"/></response></query>"
    "<query id=\"259\" name=\"version\"><request/>"
    "<response><parameter name=\"major\" type=\"uint8\"/><parameter name=\"name\" type=\"raw\"/></response></query>"
    "<query id=\"260\" name=\"sleepy\"><request/><response/></query>"
    "<query id=\"261\" name=\"locked\"><request/><response/></query>"
    "</utelvo_queries>";
const char* const kAnswers =
    "status.json echo\n"
    "version {\"major\": 3, \"name\": \"sim\"}\n"
    "sleepy silent\n"
    "locked exception 4\n";

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// The simulated device with the scripted application of these tests.
struct Device : test::ScriptedDevice {
    Device(peers::DeviceOptions options, uint16_t port) : ScriptedDevice(std::move(options), kQueries, kAnswers, port) {}
};

// The local side of a simulated device with its data phase and the same scripted application;
// it announces both local connects and knows the pre-shared key kKeyId/kKey.
const char kKeyId[] = "abcdefghijklmnop";
const char kKey[] = "ABCDEFGHIJKLMNOP";

struct LocalDevice {
    explicit LocalDevice(const std::string& id) {
        std::string error;
        rpc = peers::DeviceRpc::parse(kQueries, kAnswers, error);
        if (!rpc) throw std::runtime_error(error);
        device = std::make_unique<sim::LocalDataDevice>(sim::LocalDataDevice::keyed(id, kKeyId, kKey, true));
        device->handlers().add(0, peers::DeviceRpc::handler(rpc));
    }
    size_t connects(bool keyed) const { return device->connects(keyed); }
    uint16_t port() const { return device->device().endpoint().port(); }

    std::shared_ptr<peers::DeviceRpc> rpc;
    std::unique_ptr<sim::LocalDataDevice> device;
};

// Every line the library logs, kept for the tests that look at them; printed with TELVO_TEST_LOG.
// The log thread delivers them some time after the call that wrote them.
std::mutex logMutex;
std::condition_variable logged;
std::vector<std::string> logLines;
void keepLine(const char* line, size_t length) {
    if (std::getenv("TELVO_TEST_LOG") != nullptr) std::fprintf(stderr, "%.*s\n", static_cast<int>(length), line);
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.emplace_back(line, length);
    logged.notify_all();
}
// The lines logged so far, once `count` of them hold `text` (or after the wait).
std::vector<std::string> loggedLines(const std::string& text, int count) {
    std::unique_lock<std::mutex> lock(logMutex);
    logged.wait_for(lock, std::chrono::seconds(5), [&] {
        return std::count_if(logLines.begin(), logLines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; }) >= count;
    });
    return logLines;
}

class RpcEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new test::TempDir();
        pki_ = new test::HandshakePki(home_->path(), kDeviceId);
        std::string error;
        auto options = peers::DeviceOptions::parse({"--cert=" + pki_->deviceCert, "--key=" + pki_->deviceKey,
                                                    "--roots=" + pki_->caCert, "--gateway=127.0.0.1:9"},
                                                   error);
        ASSERT_TRUE(options) << error;
        options_ = new peers::DeviceOptions(*options);
        device_ = new std::unique_ptr<Device>(new Device(*options_, 0));
        devicePort_ = (*device_)->loop.port();
        relay_ = new peers::BasestationRelay({{kDeviceId, loopback(devicePort_)}});
        basestation_ = new peers::UdpPeerLoop(
            "127.0.0.1", 0, [](const Bytes& b, const UdpEndpoint& from) { return relay_->handle(b, from); });
        basestation_->start();
        local_ = new LocalDevice(kLocalId);
        // Discovery from the loopback interface only: nothing leaves this host.
        test::confineDiscoveryToLoopback();

        // The profile: the user's certificate and its key under a password, and the CA that
        // signed the device's certificate among the trusted roots.
        const std::string data = home_->path() + "/home";
        test::writeUserProfile(*pki_, data, kPassword);
        test::writeText(data + "/configuration/telvo_config.ini",
                        "controllerUDPPorts=" + std::to_string(basestation_->port()) +
                            "\nuDevicePort=" + std::to_string(local_->port()) +
                            "\nlocalDiscoveryTimeout=600\ndisableWebsocketHandshake=true\nstunServerDNS=127.0.0.1\n"
                            "microKeepAliveInterval=100\nmicroKeepAliveTimeOut=600\n"
                            "timeoutRemoteMicroComplete=1000\ntimeoutRemoteMicroXmit=200\n" +
                            (std::getenv("TELVO_TEST_LOG") != nullptr ? "logSetting=*.all\n" : ""));
        ASSERT_EQ(TELVO_OK, telvoStartup(data.c_str()));
        test::resolveOnlyLiterals();
        telvoRegisterLogCallback(&keepLine);
    }
    static void TearDownTestSuite() {
        // The devices' framings run on the library's io service: they go before it does.
        basestation_->stop();
        delete local_;
        delete device_;
        telvoShutdown();
        DiscoveryUtility::setInterfaceSource(nullptr);
        delete basestation_;
        delete relay_;
        delete options_;
        delete pki_;
        delete home_;
    }

    void SetUp() override {
        ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
        ASSERT_EQ(TELVO_OK, telvoRpcSetDefaultInterface(session_, kQueries, nullptr));
    }
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(TELVO_OK, telvoCloseSession(session_));
        }
    }

    // The status and the answer (or error document) of one call.
    static std::pair<int, std::string> invoke(telvo_opaque_handle* session, const std::string& url) {
        char* json = nullptr;
        const int status = telvoRpcInvoke(session, url.c_str(), &json);
        std::string text = json != nullptr ? json : "";
        telvoFree(json);
        return {status, text};
    }
    std::pair<int, std::string> invoke(const std::string& url) { return invoke(session_, url); }

    static Device& device() { return **device_; }
    static void restartDevice() { device_->reset(new Device(*options_, devicePort_)); }
    static void stopDevice() { device_->reset(); }

    telvo_opaque_handle* session_ = nullptr;
    static test::TempDir* home_;
    static test::HandshakePki* pki_;
    static peers::DeviceOptions* options_;
    static std::unique_ptr<Device>* device_;
    static uint16_t devicePort_;
    static peers::BasestationRelay* relay_;
    static peers::UdpPeerLoop* basestation_;
    static LocalDevice* local_;
};

test::TempDir* RpcEndToEnd::home_ = nullptr;
test::HandshakePki* RpcEndToEnd::pki_ = nullptr;
peers::DeviceOptions* RpcEndToEnd::options_ = nullptr;
std::unique_ptr<Device>* RpcEndToEnd::device_ = nullptr;
uint16_t RpcEndToEnd::devicePort_ = 0;
peers::BasestationRelay* RpcEndToEnd::relay_ = nullptr;
peers::UdpPeerLoop* RpcEndToEnd::basestation_ = nullptr;
LocalDevice* RpcEndToEnd::local_ = nullptr;

const std::string kUrl = std::string("telvo://") + kDeviceId + "/";

TEST_F(RpcEndToEnd, AnswersOverTheRemotePath) {
    // The device lives for the whole program: earlier tests may have called it already.
    const auto calls = [] { return device().rpc->calls("status.json") + device().rpc->calls("version"); };
    const size_t before = calls();
    const auto status = invoke(kUrl + "status.json?a=5");
    ASSERT_EQ(TELVO_OK, status.first) << status.second;
    EXPECT_NE(std::string::npos, status.second.find("\"a\" : 5")) << status.second;
    const auto version = invoke(kUrl + "version");
    ASSERT_EQ(TELVO_OK, version.first) << version.second;
    EXPECT_NE(std::string::npos, version.second.find("\"major\" : 3")) << version.second;
    EXPECT_NE(std::string::npos, version.second.find("\"name\" : \"sim\"")) << version.second;
    EXPECT_EQ(before + 2, calls());
}

const std::string kLocalUrl = std::string("telvo://") + kLocalId + "/";

TEST_F(RpcEndToEnd, AnswersOverTheLocalUnencryptedPath) {
    const size_t before = local_->connects(false);
    const unsigned callsBefore = local_->rpc->calls("status.json");
    const auto status = invoke(kLocalUrl + "status.json?a=5");
    ASSERT_EQ(TELVO_OK, status.first) << status.second;
    EXPECT_NE(std::string::npos, status.second.find("\"a\" : 5")) << status.second;
    EXPECT_EQ(before + 1, local_->connects(false));
    EXPECT_EQ(callsBefore + 1u, local_->rpc->calls("status.json"));
}

TEST_F(RpcEndToEnd, AnswersOverTheLocalPreSharedKeyPath) {
    const size_t before = local_->connects(true);
    ASSERT_EQ(TELVO_OK, telvoSetLocalConnectionPsk(session_, kLocalId, kKeyId, kKey));
    const auto version = invoke(kLocalUrl + "version");
    ASSERT_EQ(TELVO_OK, version.first) << version.second;
    EXPECT_NE(std::string::npos, version.second.find("\"major\" : 3")) << version.second;
    EXPECT_EQ(before + 1, local_->connects(true));
}

// A device URL may carry the session's secret key and passwords: the call's log lines show
// neither, whatever the call's outcome.
TEST_F(RpcEndToEnd, LoggedUrlsHideTheSessionKeyAndPasswords) {
    invoke(kUrl + "status.json?a=5&session_key=KeyOfTheSession42&password=Pass-Word-7");
    invoke(kUrl + "nosuch?session_key=KeyOfTheSession42");
    const auto lines = loggedLines("rpcInvoke on ", 2);
    int calls = 0;
    for (const auto& line : lines) {
        if (line.find("rpcInvoke on ") != std::string::npos) ++calls;
        EXPECT_EQ(std::string::npos, line.find("KeyOfTheSession42")) << line;
        EXPECT_EQ(std::string::npos, line.find("Pass-Word-7")) << line;
    }
    EXPECT_GE(calls, 2);
}

TEST_F(RpcEndToEnd, FailuresAnswerWithTheErrorDocument) {
    const auto unknown = invoke(kUrl + "nosuch");
    EXPECT_EQ(TELVO_FAILED_WITH_JSON, unknown.first);
    EXPECT_NE(std::string::npos, unknown.second.find("\"error\"")) << unknown.second;
    // A value that does not fit its type never reaches the device.
    const auto wide = invoke(kUrl + "status.json?a=70000");
    EXPECT_EQ(TELVO_FAILED_WITH_JSON, wide.first);
    EXPECT_NE(std::string::npos, wide.second.find("\"event\"")) << wide.second;
    // A device that never answers: the call ends with the exchange's time-out, not a hang.
    const auto start = Clock::now();
    const auto silent = invoke(kUrl + "sleepy");
    EXPECT_EQ(TELVO_FAILED_WITH_JSON, silent.first);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
}

TEST_F(RpcEndToEnd, ADeviceExceptionAnswersWithItsEventAndTheConnectionStays) {
    // Over the remote path and the local one.
    for (const std::string& url : {kUrl, kLocalUrl}) {
        SCOPED_TRACE(url);
        const auto refused = invoke(url + "locked");
        EXPECT_EQ(TELVO_FAILED_WITH_JSON, refused.first);
        EXPECT_NE(std::string::npos, refused.second.find("\"event\" : 2000065")) << refused.second;
        const auto next = invoke(url + "status.json?a=9");
        EXPECT_EQ(TELVO_OK, next.first) << next.second;
    }
}

TEST_F(RpcEndToEnd, TwoThreadsOnOneHostConnectOnce) {
    const size_t before = device().connections();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            if (invoke(session_, kUrl + "status.json?a=7").first == TELVO_OK) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(2, ok.load());
    EXPECT_EQ(before + 1, device().connections());
}

TEST_F(RpcEndToEnd, ReconnectsToADeviceThatWentAwayAndCameBack) {
    ASSERT_EQ(TELVO_OK, invoke(kUrl + "status.json?a=1").first);
    stopDevice();
    const auto gone = invoke(kUrl + "status.json?a=2");
    EXPECT_EQ(TELVO_FAILED_WITH_JSON, gone.first) << gone.second;
    restartDevice();
    // The cached connection to the old device is found dead and replaced by a new connect.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::pair<int, std::string> back;
    do {
        back = invoke(kUrl + "status.json?a=3");
    } while (back.first != TELVO_OK && Clock::now() < deadline);
    EXPECT_EQ(TELVO_OK, back.first) << back.second;
    EXPECT_NE(std::string::npos, back.second.find("\"a\" : 3")) << back.second;
}

// The device takes the connect but never answers the rendezvous: the callers wait in their
// connection's rendezvous until the session is closed, which ends every one of them at once with
// the closed-session status, and the rendezvous with them.
TEST_F(RpcEndToEnd, ClosingTheSessionEndsCallersWaitingInTheRendezvous) {
    struct Answering {
        ~Answering() { device().answerRendezvous = true; }
    } restore;
    device().answerRendezvous = false;
    const unsigned heardBefore = device().rendezvousHeard.load();
    constexpr int kCallers = 8;
    std::vector<std::future<std::pair<int, Clock::time_point>>> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(std::async(std::launch::async, [this] {
            char* json = nullptr;
            const int status = telvoRpcInvoke(session_, (kUrl + "status.json?a=4").c_str(), &json);
            const auto ended = Clock::now();
            telvoFree(json);
            return std::make_pair(status, ended);
        }));
    }
    // The connect is made and its connection probes the device.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (device().rendezvousHeard.load() == heardBefore && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(device().rendezvousHeard.load(), heardBefore);
    for (auto& c : callers) ASSERT_EQ(std::future_status::timeout, c.wait_for(std::chrono::seconds(0)));

    const auto closed = Clock::now();
    ASSERT_EQ(TELVO_OK, telvoCloseSession(session_));
    Clock::duration last{};
    for (auto& c : callers) {
        ASSERT_EQ(std::future_status::ready, c.wait_for(std::chrono::seconds(30)));
        const auto ended = c.get();
        EXPECT_EQ(TELVO_INVALID_SESSION, ended.first);
        last = std::max(last, ended.second - closed);
    }
    session_ = nullptr;
    const auto lastMs = std::chrono::duration_cast<std::chrono::milliseconds>(last).count();
    std::printf("callers ended %lld ms after the close\n", static_cast<long long>(lastMs));
    // Without closing the connections they hold, they wait for the rendezvous to time out (5 s);
    // the margin is for a loaded machine running the sanitizer build.
    EXPECT_LT(last, std::chrono::milliseconds(1500));

    // The rendezvous ended with the session: no probe every second any more (one sent just
    // before the close may still arrive).
    const unsigned heardAtEnd = device().rendezvousHeard.load();
    const auto quiet = Clock::now() + std::chrono::milliseconds(2500);
    while (device().rendezvousHeard.load() <= heardAtEnd + 1 && Clock::now() < quiet)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(device().rendezvousHeard.load(), heardAtEnd + 1);
}

TEST_F(RpcEndToEnd, ACallWithoutInterfaceOrAfterCloseFails) {
    telvo_opaque_handle* other = nullptr;
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&other, kProfile, kPassword));
    EXPECT_EQ(TELVO_FAILED_WITH_JSON, invoke(other, kUrl + "status.json?a=5").first);
    ASSERT_EQ(TELVO_OK, telvoCloseSession(other));
    EXPECT_NE(TELVO_OK, invoke(other, kUrl + "status.json?a=5").first);
}

}  // namespace
}  // namespace telvo
