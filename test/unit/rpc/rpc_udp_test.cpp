// RPC calls over real UDP on loopback: the client's packet framing against the simulated device's
// data phase, whose RPC requests the device application answers. The connect itself is stood in
// for by a function that opens a client framing to the device's port.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/client/impl/utelvo/rpc_manager.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "app/client/impl/utelvo/utelvo_framing_view.h"
#include "base/configuration.h"
#include "comm/framing/transceiver_udp.h"
#include "util/buffer.h"
#include "peers/device/device_data_phase.h"
#include "peers/device/device_rpc.h"
#include "unit/framing/framing_fakes.h"
#include "unit/rpc/framing_link.h"

namespace telvo {
namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// Every connect is a new connection of its own: the client part of its identifier counts up.
constexpr uint32_t kServerPart = 22;
constexpr uint64_t kController = 33;

// Short keep-alive times for the whole program: a silent device is noticed within half a second.
class ShortTimes : public ::testing::Environment {
public:
    void SetUp() override {
        Configuration::instance->readConfigFile("/nonexistent", true, "");
        Configuration::instance->updateItem(1, "microKeepAliveInterval=100");
        Configuration::instance->updateItem(2, "microKeepAliveTimeOut=400");
    }
};
const auto* const kTimes = ::testing::AddGlobalTestEnvironment(new ShortTimes());

// Short exchange times while the object lives: an unanswered request goes out again every 100 ms
// and gives up after kGiveUpMs. Only where a test waits for that: on a loaded machine an answer
// can take longer than 100 ms, and its request then reaches the device twice (the device runs
// each request it receives), or longer than a short give-up time, and the call fails. The give-up
// time is ten retransmission intervals: a caller's thread that runs late still sends the request
// again before it gives up (one that wakes after the give-up time gives up without sending).
constexpr int kGiveUpMs = 1000;
class ShortExchange {
public:
    ShortExchange()
        : complete_(Configuration::instance->timeoutRemoteMicroComplete(false)),
          retransmit_(Configuration::instance->timeoutRemoteMicroXmit(false)) {
        set(kGiveUpMs, 100);
    }
    ~ShortExchange() { set(complete_, retransmit_); }
    ShortExchange(const ShortExchange&) = delete;
    ShortExchange& operator=(const ShortExchange&) = delete;

private:
    static void set(int complete, int retransmit) {
        Configuration::instance->updateItem(3, "timeoutRemoteMicroComplete=" + std::to_string(complete));
        Configuration::instance->updateItem(4, "timeoutRemoteMicroXmit=" + std::to_string(retransmit));
    }
    const int complete_;
    const int retransmit_;
};

const char* const kQueries =
    "<utelvo_queries>"
    "<query id=\"258\" name=\"status.json\"><request><parameter name=\"id\" type=\"uint16\"/>"
    "<parameter name=\"name\" type=\"raw\"/></request>"
    "<response><parameter name=\"id\" type=\"uint16\"/><parameter name=\"name\" type=\"raw\"/></response></query>"
    "<query id=\"259\" name=\"sleepy\"><request/><response/></query>"
    "</utelvo_queries>";
const char* const kAnswers =
    "status.json echo\n"
    "sleepy silent\n";

// One simulated device on loopback: its UDP loop, data phase and application. It has the keys of
// every connection to its server part.
struct Device {
    Device()
        : loop("127.0.0.1", 0,
               [this](const peers::Bytes& b, const peers::UdpEndpoint& from) {
                   data.handle(b, from);
                   return std::vector<peers::Datagram>();
               }),
          data(
              [](const TSI& tsi) {
                  return tsi.sp == kServerPart
                             ? CryptoHelper::createHelper(test::keyedContext(false), TSI(tsi.cp, tsi.sp, kController), 2)
                             : nullptr;
              },
               [this](const peers::Bytes& b, const peers::UdpEndpoint& to) { loop.send(b, to); }) {
        std::string error;
        rpc = peers::DeviceRpc::parse(kQueries, kAnswers, error);
        EXPECT_TRUE(rpc) << error;
        data.handlers().add(0, peers::DeviceRpc::handler(rpc));
        loop.start();
    }
    ~Device() { loop.stop(); }

    // Declared before the data phase: its framings still send while they close.
    peers::UdpPeerLoop loop;
    peers::DeviceDataPhase data;
    std::shared_ptr<peers::DeviceRpc> rpc;
};

class RpcOverUdp : public ::testing::Test {
protected:
    RpcOverUdp() : device_(std::make_unique<Device>()), rpc_(access()) {
        std::string message;
        EXPECT_TRUE(rpc_.setDefaultInterface(kQueries, message)) << message;
    }

    RpcSessionAccess access() {
        RpcSessionAccess a;
        a.connections = [this] { return cache_; };
        a.connect = [this](const std::string&, std::shared_ptr<UTelvoLink>& link, int& error) {
            const uint32_t clientPart = static_cast<uint32_t>(++connects_);
            const peers::UdpEndpoint to(boost::asio::ip::make_address("127.0.0.1"), device_->loop.port());
            auto keys = CryptoHelper::createHelper(test::keyedContext(true), TSI(clientPart, kServerPart, kController), 2);
            auto framing = PacketFraming::create("client", true, keys, TransceiverUDP::create("client", true, to),
                                                 nullptr, nullptr);
            const auto deadline = Clock::now() + ms(5000);
            while (framing->connectionState() != 2) {
                if (Clock::now() > deadline) {
                    error = 1000026;
                    return false;
                }
                std::this_thread::sleep_for(ms(2));
            }
            link = std::make_shared<test::FramingLink>(framing);
            return true;
        };
        return a;
    }

    bool call(const std::string& url, std::string& json, int& error, std::string& message) {
        return rpc_.invoke(url, json, error, message);
    }

    std::unique_ptr<Device> device_;
    std::shared_ptr<UTelvoConnectionManager> cache_ = std::make_shared<UTelvoConnectionManager>();
    std::atomic<int> connects_{0};
    RpcManager rpc_;
};

TEST_F(RpcOverUdp, CallsReachTheDeviceOverOneConnection) {
    std::string json;
    int error = 0;
    std::string message;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(call("telvo://dev1/status.json?id=" + std::to_string(i) + "&name=6869", json, error, message))
            << error << " " << message;
        EXPECT_EQ(json, "{\n\t\"request\" : \n\t{\n\t\t\"id\" : " + std::to_string(i) +
                            ",\n\t\t\"name\" : \"6869\"\n\t},\n\t\"response\" : \n\t{\n\t\t\"id\" : " +
                            std::to_string(i) + ",\n\t\t\"name\" : \"6869\"\n\t}\n}");
    }
    EXPECT_EQ(connects_, 1);
    EXPECT_EQ(device_->rpc->calls("status.json"), 5u);
    EXPECT_EQ(cache_->getConnection("dev1")->connectionType(), ConnectionType::LocalConnection);
}

// A request resent before its answer came back (a slow device, a loaded host: the client resends
// after its retransmission interval with the same number) is acted on once: the device answers
// the resend with the answer it already gave.
TEST_F(RpcOverUdp, AResentRequestRunsOnceOnTheDevice) {
    std::shared_ptr<UTelvoLink> link;
    int error = 0;
    ASSERT_TRUE(access().connect("device", link, error));
    const auto view = std::dynamic_pointer_cast<UTelvoFramingView>(link->framing());
    ASSERT_TRUE(view);
    const std::shared_ptr<Framing>& framing = view->framing();
    // "status.json" (query 258) with id 7 and the name "x".
    std::vector<uint8_t> request = {0, 0, 1, 2, 0, 7, 0, 1, 'x'};
    const unsigned before = device_->rpc->calls("status.json");
    uint16_t sequence = 0;
    for (uint8_t copy = 0; copy < 2; ++copy) {
        Buffer out(request.data(), static_cast<unsigned>(request.size()));
        out.goTo(out.end());
        uint16_t used = 0;
        ASSERT_EQ(Framing::OK, framing->sendWithSeq(out, 0, copy == 0 ? nullptr : &sequence, copy, used));
        if (copy == 0) sequence = used;
    }
    // Both copies are answered, under the request's number.
    for (int answer = 0; answer < 2; ++answer) {
        std::vector<uint8_t> buffer(1500);
        Buffer in(buffer.data(), static_cast<unsigned>(buffer.size()));
        uint16_t tag = 0;
        uint32_t number = 0;
        ASSERT_EQ(Framing::OK, framing->recv(in, tag, 2000, &number)) << "answer " << answer;
        EXPECT_EQ(sequence, number);
    }
    EXPECT_EQ(before + 1, device_->rpc->calls("status.json"));
    link->close();
}

TEST_F(RpcOverUdp, UnansweredRequestDropsTheConnection) {
    std::string json;
    int error = 0;
    std::string message;
    {
        ShortExchange times;
        const auto start = Clock::now();
        EXPECT_FALSE(call("telvo://dev1/sleepy", json, error, message));
        EXPECT_EQ(error, 2000058);
        EXPECT_GE(Clock::now() - start, ms(kGiveUpMs));
        // The device handles datagrams on a thread of its own: the request sent again last may
        // reach it after the caller gave up.
        const auto deadline = Clock::now() + ms(5000);
        while (device_->rpc->calls("sleepy") < 2 && Clock::now() < deadline) std::this_thread::sleep_for(ms(5));
        EXPECT_GE(device_->rpc->calls("sleepy"), 2u) << "the request went out again";
        EXPECT_FALSE(cache_->getConnection("dev1"));
    }
    ASSERT_TRUE(call("telvo://dev1/status.json?id=1&name=00", json, error, message)) << error << " " << message;
    EXPECT_EQ(connects_, 2);
}

// The device goes away (its keep-alives stop, the cached connection closes) and comes back on
// another port: the next call connects anew.
TEST_F(RpcOverUdp, DeviceThatGoesAwayAndComesBackIsConnectedAgain) {
    std::string json;
    int error = 0;
    std::string message;
    ASSERT_TRUE(call("telvo://dev1/status.json?id=1&name=00", json, error, message)) << error << " " << message;
    const auto cached = cache_->getConnection("dev1");
    ASSERT_TRUE(cached);
    device_.reset();
    const auto deadline = Clock::now() + ms(5000);
    while (cached->isOpen() && Clock::now() < deadline) std::this_thread::sleep_for(ms(5));
    ASSERT_FALSE(cached->isOpen()) << "the silent device's connection closes";

    device_ = std::make_unique<Device>();
    ASSERT_TRUE(call("telvo://dev1/status.json?id=2&name=00", json, error, message)) << error << " " << message;
    EXPECT_EQ(connects_, 2);
    EXPECT_NE(cache_->getConnection("dev1"), cached);
}

TEST_F(RpcOverUdp, TwoThreadsOnOneDeviceConnectOnce) {
    bool ok[2] = {false, false};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&, t] {
            std::string json;
            int error = 0;
            std::string message;
            ok[t] = call("telvo://dev1/status.json?id=" + std::to_string(t) + "&name=00", json, error, message);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    EXPECT_EQ(connects_, 1);
}

}  // namespace
}  // namespace telvo
