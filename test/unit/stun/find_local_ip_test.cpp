// Local address discovery towards loopback targets.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "comm/framing/telvo_error.h"
#include "scripted_stun_server.h"
#include "stun_test_support.h"
#include "support/log_capture.h"
#include "util/find_local_ip/find_local_ip.h"
#include "util/topic/telvo_io_service.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using Udp = boost::asio::ip::udp;
using stun::test::Latch;
using stun::test::ScriptedStunServer;

// Collects one discovery result across threads. The callback stores the outcome under the mutex
// and sets the latch after releasing it, so a woken test can take the lock at once. It captures
// this, so the object has to outlive the discovery's callback.
struct Found {
    Latch latch;
    std::mutex mutex;
    boost::system::error_code ec;
    boost::asio::ip::address address;
    FindLocalIp::Callback callback() {
        return [this](const boost::system::error_code& e, const boost::asio::ip::address& a) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ec = e;
                address = a;
            }
            latch.set();
        };
    }
};

TEST(FindLocalIp, ConnectedSocketShowsTheAddressWithoutSending) {
    ScriptedStunServer target;
    ASSERT_TRUE(target.bound());
    struct Case {
        Udp::endpoint to;
        const char* expected;
    } cases[] = {
        {target.ep(ScriptedStunServer::A1), "127.0.0.1"},
        // Loopback answers every 127/8 address from its primary one.
        {target.ep(ScriptedStunServer::B1), "127.0.0.1"},
        {Udp::endpoint(make_address("::1"), target.ep(ScriptedStunServer::A1).port()), "::1"},
    };
    // A fresh Found per case gives a fresh latch, so one case's report cannot end the next case's
    // wait.
    for (const auto& c : cases) {
        Found found;
        auto discovery = FindLocalIp::create();
        discovery->asyncGetLocalIp(c.to, found.callback());
        ASSERT_TRUE(found.latch.wait()) << c.to;
        std::lock_guard<std::mutex> lock(found.mutex);
        EXPECT_FALSE(found.ec) << c.to << ": " << found.ec.message();
        EXPECT_EQ(make_address(c.expected), found.address) << c.to;
    }
    // One request at any of the four sockets within 100 ms would fail this; the connects alone
    // must leave the responder's log empty.
    EXPECT_FALSE(target.waitForRequests(1, 100ms));
}

TEST(FindLocalIp, CancelRightAfterStartReportsOnce) {
    Found found;
    auto discovery = FindLocalIp::create();
    discovery->asyncGetLocalIp(Udp::endpoint(make_address("127.0.0.1"), 9), found.callback());
    discovery->cancel();
    discovery->cancel();
    ASSERT_TRUE(found.latch.wait());
    // Waits for a second report, which must not come although cancel ran twice.
    EXPECT_FALSE(found.latch.wait(50ms, 2));
    std::lock_guard<std::mutex> lock(found.mutex);
    // Either the connect found the address first or the cancel won; never both.
    if (found.ec) {
        EXPECT_EQ(make_error_code(err_canceled), found.ec);
    }
}

TEST(FindLocalIp, BlockingCallIsBoundedAndRefusedOnAnIoThread) {
    // Called from the test's own thread, the blocking form may wait and returns the address.
    EXPECT_EQ(make_address("127.0.0.1"), FindLocalIp::getLocalIpBlocking(Udp::endpoint(make_address("127.0.0.1"), 9)));

    telvo::test::ScopedCapture capture;
    Latch ran;
    std::mutex mutex;
    boost::asio::ip::address result = make_address("127.0.0.9");
    // Posting makes the call run on a thread of the shared service; waiting there could block the
    // very thread that has to deliver the answer.
    boost::asio::post(TelvoIoServiceSingleton::instance(), [&] {
        const auto a = FindLocalIp::getLocalIpBlocking(Udp::endpoint(make_address("127.0.0.1"), 9));
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = a;
        }
        ran.set();
    });
    ASSERT_TRUE(ran.wait());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(make_address("0.0.0.0"), result);
    EXPECT_TRUE(capture->contains("getLocalIpBlocking called on a thread of the shared io service"));
}

}  // namespace
}  // namespace telvo
