// The reachability probe against services on loopback: the simulated basestation's reachability
// service, and listeners that refuse, stay silent or close without a word.

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "app/common/connection/reachability_probe.h"
#include "base/configuration_impl.h"
#include "connection_test_support.h"
#include "peers/basestation/probe_service.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using telvo::ReachabilityProbe;
typedef std::chrono::steady_clock Clock;

void setProbePort(uint16_t port) {
    telvo::Configuration::instance->impl().item(telvo::ck_probeServicePort).setFromString(std::to_string(port));
}
void setProbeDisabled(bool off) {
    telvo::Configuration::instance->impl().item(telvo::ck_disableReachabilityProbe).setFromString(off ? "1" : "0");
}

// One loopback listener; `serve` decides what happens to each accepted connection on the
// listener's thread. The connections stay open until the listener goes.
class Listener {
public:
    enum Mode { SILENT, CLOSE_AT_ONCE };

    explicit Listener(Mode mode) : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}), mode_(mode) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Listener() {
        io_.stop();
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    unsigned accepted() const { return accepted_; }
    // Waits (bounded) until a connection came in.
    bool waitAccepted() const {
        const auto deadline = Clock::now() + 5s;
        while (accepted_ == 0 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
        return accepted_ > 0;
    }

private:
    void accept() {
        auto socket = std::make_shared<tcp::socket>(io_);
        acceptor_.async_accept(*socket, [this, socket](const boost::system::error_code& ec) {
            if (ec) return;
            if (mode_ == CLOSE_AT_ONCE) {
                boost::system::error_code ignored;
                socket->shutdown(tcp::socket::shutdown_both, ignored);
                socket->close(ignored);
            } else {
                kept_.push_back(socket);
            }
            ++accepted_;
            accept();
        });
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    Mode mode_;
    std::vector<std::shared_ptr<tcp::socket>> kept_;
    std::atomic<unsigned> accepted_{0};
    std::thread thread_;
};

uint16_t refusingPort() {
    boost::asio::io_context io;
    tcp::acceptor closed(io, {boost::asio::ip::address_v4::loopback(), 0});
    return closed.local_endpoint().port();
}

class ReachabilityProbeTest : public testing::Test {
protected:
    // The first reading of the configuration sets the log levels it names: the levels are
    // raised after it, or the program's first test would lose them.
    void SetUp() override {
        telvo::test::useBuiltInConfiguration();
        levels_.emplace({telvo::Log::CONNECTION});
    }
    void TearDown() override {
        setProbePort(telvo::Configuration::instance->probeServicePort(true));
        setProbeDisabled(false);
    }
    std::optional<telvo::test::ScopedAllLevels> levels_;
};

TEST_F(ReachabilityProbeTest, TheBasestationsServiceAnswersTheProbe) {
    telvo::peers::ProbeService service("127.0.0.1", 0);
    setProbePort(service.port());
    auto probe = ReachabilityProbe::create("127.0.0.1");
    EXPECT_FALSE(probe->done());
    probe->start();
    EXPECT_TRUE(probe->waitUntilDoneOrTimeout(5000));
    EXPECT_TRUE(probe->done());
    EXPECT_TRUE(probe->succeeded());
    EXPECT_EQ(1u, service.served());
    // A finished probe answers at once, whatever the limit.
    const auto before = Clock::now();
    EXPECT_TRUE(probe->waitUntilDoneOrTimeout(0));
    EXPECT_LT(Clock::now() - before, 50ms);
    // A cancel after the success turns the answer into false.
    probe->cancel();
    EXPECT_TRUE(probe->done());
    EXPECT_FALSE(probe->succeeded());
}

TEST_F(ReachabilityProbeTest, FailuresAndSilences) {
    struct Case {
        const char* name;
        std::function<uint16_t(std::unique_ptr<Listener>&)> service;
        const char* host;
        bool done;
        const char* line;
    };
    const Case cases[] = {
        {"nothing listens", [](std::unique_ptr<Listener>&) { return refusingPort(); }, "127.0.0.1", true,
         "Failure probing reachability of 127.0.0.1"},
        {"a name of the reserved domain sends nothing",
         [](std::unique_ptr<Listener>& l) {
             l = std::make_unique<Listener>(Listener::SILENT);
             return l->port();
         },
         "portal.unconfigured.invalid", true, "Failure probing reachability of portal.unconfigured.invalid"},
        {"the service closes without a word",
         [](std::unique_ptr<Listener>& l) {
             l = std::make_unique<Listener>(Listener::CLOSE_AT_ONCE);
             return l->port();
         },
         "127.0.0.1", false, "Error during read, probably due to shutdown in progress: "},
        {"the service stays silent",
         [](std::unique_ptr<Listener>& l) {
             l = std::make_unique<Listener>(Listener::SILENT);
             return l->port();
         },
         "127.0.0.1", false, "Failure probing reachability of 127.0.0.1 within time limit"},
    };
    for (const Case& k : cases) {
        telvo::test::ScopedCapture capture;
        std::unique_ptr<Listener> listener;
        setProbePort(k.service(listener));
        auto probe = ReachabilityProbe::create(k.host);
        const auto before = Clock::now();
        probe->start();
        EXPECT_FALSE(probe->waitUntilDoneOrTimeout(300)) << k.name;
        const auto waited = Clock::now() - before;
        EXPECT_EQ(k.done, probe->done()) << k.name;
        EXPECT_FALSE(probe->succeeded()) << k.name;
        if (!k.done) {
            EXPECT_GE(waited, 280ms) << k.name;  // waited out its limit
        }
        if (listener) {
            if (std::string(k.host) == "127.0.0.1") {
                EXPECT_TRUE(listener->waitAccepted()) << k.name;
            } else {
                EXPECT_EQ(0u, listener->accepted()) << k.name;
            }
        }
        EXPECT_TRUE(telvo::test::waitForLine(*capture, k.line)) << k.name;
    }
}

TEST_F(ReachabilityProbeTest, WaitsCountFromTheStart) {
    telvo::test::ScopedCapture capture;
    Listener silent(Listener::SILENT);
    setProbePort(silent.port());
    auto probe = ReachabilityProbe::create("127.0.0.1");
    const auto started = Clock::now();
    probe->start();
    ASSERT_TRUE(silent.waitAccepted());
    EXPECT_FALSE(probe->waitUntilDoneOrTimeout(200));
    // The second wait shares the first one's base: it ends 400 ms after the start, not after itself.
    EXPECT_FALSE(probe->waitUntilDoneOrTimeout(400));
    const auto total = Clock::now() - started;
    EXPECT_GE(total, 390ms);
    EXPECT_LT(total, 590ms + 500ms);  // generous for a loaded machine, far below 600 ms more

    // A limit that has already passed answers at once and says nothing. The capture was installed
    // first and is emptied here: a line of the waits above that the log thread wrote late would
    // otherwise reach it.
    capture->clear();
    const auto before = Clock::now();
    EXPECT_FALSE(probe->waitUntilDoneOrTimeout(10));
    EXPECT_LT(Clock::now() - before, 50ms);
    EXPECT_FALSE(capture->contains("within time limit"));
}

TEST_F(ReachabilityProbeTest, ANeverStartedProbeAnswersFalseAtOnce) {
    telvo::test::ScopedCapture capture;
    auto probe = ReachabilityProbe::create("127.0.0.1");
    const auto before = Clock::now();
    EXPECT_FALSE(probe->waitUntilDoneOrTimeout(2000));
    EXPECT_LT(Clock::now() - before, 100ms);
    EXPECT_TRUE(capture->contains("Failure probing reachability of 127.0.0.1 within time limit"));
    // A cancel before the start keeps it from starting.
    probe->cancel();
    probe->start();
    EXPECT_TRUE(capture->contains("Probe was cancelled before start"));
    EXPECT_FALSE(probe->succeeded());
}

TEST_F(ReachabilityProbeTest, SwitchedOffItSucceedsWithoutTraffic) {
    Listener silent(Listener::SILENT);
    setProbePort(silent.port());
    setProbeDisabled(true);
    auto probe = ReachabilityProbe::create("127.0.0.1");
    probe->start();
    EXPECT_TRUE(probe->done());
    EXPECT_TRUE(probe->succeeded());
    EXPECT_TRUE(probe->waitUntilDoneOrTimeout(0));
    EXPECT_EQ(0u, silent.accepted());
}

TEST_F(ReachabilityProbeTest, DroppingTheHandleCancelsAPendingProbe) {
    Listener silent(Listener::SILENT);
    setProbePort(silent.port());
    {
        telvo::test::ScopedCapture capture;
        auto probe = ReachabilityProbe::create("127.0.0.1");
        probe->start();
        ASSERT_TRUE(silent.waitAccepted());
        probe.reset();
        EXPECT_TRUE(capture->contains("Probe cancelled before completion"));
    }
    // The pending read completes later on the io service, with the probe's state kept alive by it.
}

TEST(ReachabilityProbeHost, OnlyHostsOutsideTheReservedDomainAreProbed) {
    const std::pair<const char*, bool> table[] = {
        {"", false},           {"invalid", false},       {"my.unconfigured.invalid", false},
        {"x.INVALID.", false}, {"127.0.0.1", true},      {"portal.example.test", true},
        {"invalid.test", true}, {"notinvalid", true},
    };
    for (const auto& row : table) EXPECT_EQ(row.second, ReachabilityProbe::isProbeable(row.first)) << row.first;
}

}  // namespace
