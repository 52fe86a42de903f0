// The reachability probe against a real TCP service on loopback that accepts and then waits for
// its client to speak first: a STUN server (coturn). The probe reaches it but learns nothing, so
// it stays not done and a waiter gets false at its deadline; stopping the server mid-way ends
// nothing either.

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/common/connection/reachability_probe.h"
#include "base/configuration_impl.h"
#include "connection_test_support.h"
#include "support/log_capture.h"
#include "support/shell.h"

namespace {

using namespace std::chrono_literals;
using testsupport::capture;
using testsupport::run;
typedef std::chrono::steady_clock Clock;

// A port that is free for TCP and UDP on 127.0.0.1 right now.
uint16_t freePort() {
    boost::asio::io_context io;
    for (int i = 0; i < 20; ++i) {
        boost::asio::ip::tcp::acceptor tcp(io, {boost::asio::ip::address_v4::loopback(), 0});
        const uint16_t port = tcp.local_endpoint().port();
        boost::system::error_code ec;
        boost::asio::ip::udp::socket udp(io);
        udp.open(boost::asio::ip::udp::v4());
        udp.bind({boost::asio::ip::address_v4::loopback(), port}, ec);
        if (!ec) return port;
    }
    return 0;
}

class ProbeCoturnTest : public testing::Test {
protected:
    void SetUp() override {
        if (run("command -v turnserver") != 0) GTEST_SKIP() << "turnserver (coturn) is not installed";
        telvo::test::useBuiltInConfiguration();
        tmp_ = capture("mktemp -d /tmp/telvo-probe-coturn-XXXXXX");
        while (!tmp_.empty() && tmp_.back() == '\n') tmp_.pop_back();
        port_ = freePort();
        ASSERT_NE(0, port_);
        const std::string command = "turnserver -n --stun-only --no-cli --no-tls --no-dtls --listening-ip=127.0.0.1"
                                    " --listening-port=" + std::to_string(port_) + " --pidfile=" + tmp_ +
                                    "/coturn.pid --log-file=" + tmp_ + "/coturn.log";
        ASSERT_EQ(0, run("sh -c '" + command + " > " + tmp_ + "/out.log 2>&1 & echo $! > " + tmp_ + "/server.pid'"));
        std::ifstream(tmp_ + "/server.pid") >> pid_;
        ASSERT_GT(pid_, 0);
        const auto deadline = Clock::now() + 10s;
        while (capture("ss -Htln 'sport = :" + std::to_string(port_) + "'").find("LISTEN") == std::string::npos) {
            ASSERT_LT(Clock::now(), deadline) << "coturn did not start:\n" << capture("cat " + tmp_ + "/out.log");
            std::this_thread::sleep_for(20ms);
        }
        telvo::Configuration::instance->impl().item(telvo::ck_probeServicePort).setFromString(std::to_string(port_));
    }
    void TearDown() override {
        telvo::Configuration::instance->impl().item(telvo::ck_probeServicePort).setFromString("5571");
        stopServer();
        if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
    }
    void stopServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const auto deadline = Clock::now() + 5s;
            while (::kill(pid_, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
            pid_ = 0;
        }
    }

    std::string tmp_;
    uint16_t port_ = 0;
    pid_t pid_ = 0;
};

TEST_F(ProbeCoturnTest, AServiceThatWaitsForItsClientLeavesTheProbeNotDone) {
    telvo::test::ScopedAllLevels levels({telvo::Log::CONNECTION});
    telvo::test::ScopedCapture log;
    auto probe = telvo::ReachabilityProbe::create("127.0.0.1");
    const auto started = Clock::now();
    probe->start();
    EXPECT_FALSE(probe->waitUntilDoneOrTimeout(500));
    EXPECT_GE(Clock::now() - started, 480ms);
    EXPECT_FALSE(probe->done());
    EXPECT_TRUE(log->contains("onConnect - ec=system:0")) << "the probe did reach the server";
    EXPECT_TRUE(log->contains("Failure probing reachability of 127.0.0.1 within time limit"));

    // The server goes away: the read ends without a byte and the probe stays not done.
    stopServer();
    EXPECT_TRUE(telvo::test::waitForLine(*log, "Error during read, probably due to shutdown in progress"));
    EXPECT_FALSE(probe->done());
    EXPECT_FALSE(probe->succeeded());
}

}  // namespace
