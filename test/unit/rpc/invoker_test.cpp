// The RPC invoker and manager over a scripted device connection: the whole call from URL to JSON,
// every failure with its code and message, and what each outcome does to the connection cache.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/client/impl/utelvo/parameter_instance.h"
#include "app/client/impl/utelvo/query_model_factory.h"
#include "app/client/impl/utelvo/rpc_invoker.h"
#include "app/client/impl/utelvo/rpc_manager.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "fake_session.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

using test::FakeFraming;
using test::FakeLink;
using test::FakeSession;
using test::deviceAnswer;
using test::kInterface;
using test::model;

struct Outcome {
    bool ok;
    int code;
    std::string message;
    std::string json;
};

Outcome invoke(FakeSession& session, const std::string& url, const char* query = "times") {
    RpcInvoker invoker(session.access(), query != nullptr ? model(query) : nullptr, url);
    auto instance = invoker.invoke();
    return Outcome{instance != nullptr, invoker.errorCode(), invoker.errorMessage(),
                   instance ? instance->toJSON() : std::string()};
}

const char* const kTimesAnswer = "{\n\t\"request\" : \n\t{\n\t\t\"a\" : 3\n\t},\n\t\"response\" : \n\t{\n\t\t\"b\" : 30\n\t}\n}";

TEST(Invoker, CallsTheDeviceAndReusesTheConnection) {
    FakeSession session;
    Outcome first = invoke(session, "telvo://dev1/times?a=3");
    ASSERT_TRUE(first.ok) << first.code << " " << first.message;
    EXPECT_EQ(first.json, kTimesAnswer);
    EXPECT_EQ(session.hosts, std::vector<std::string>{"dev1"});
    EXPECT_EQ(session.links[0]->fake().lastRequest, (std::vector<uint8_t>{0, 0, 1, 2, 3}));
    EXPECT_EQ(session.links[0]->fake().lastTimes, (std::pair<int, int>(5000, 1000)));

    Outcome second = invoke(session, "telvo://dev1/noargs", "noargs");
    ASSERT_TRUE(second.ok) << second.code << " " << second.message;
    EXPECT_EQ(second.json, "{\n\t\"request\" : {},\n\t\"response\" : \n\t{\n\t\t\"c\" : 7\n\t}\n}");
    EXPECT_EQ(session.connects, 1);
    EXPECT_EQ(session.links[0]->fake().exchanges, 2);
}

TEST(Invoker, ApplicationExceptionKeepsTheConnection) {
    FakeSession session;
    session.exchange = FakeFraming::answer(Framing::NOTIFICATION, {0, 0, 0, 4});
    Outcome failed = invoke(session, "telvo://dev1/times?a=3");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.code, 2000065);
    EXPECT_EQ(failed.message, "TP_E_NO_ACCESS");
    invoke(session, "telvo://dev1/times?a=3");
    EXPECT_EQ(session.connects, 1);
    EXPECT_EQ(session.links[0]->closes, 0);
}

struct FailureCase {
    const char* name;
    FakeFraming::Exchange exchange;
    int code;
};

class ExchangeFailure : public ::testing::TestWithParam<FailureCase> {};

// A failed exchange closes the connection and drops it from the cache: the next call connects anew.
TEST_P(ExchangeFailure, DropsTheConnection) {
    FakeSession session;
    session.exchange = GetParam().exchange;
    Outcome failed = invoke(session, "telvo://dev1/times?a=3");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.code, GetParam().code);
    EXPECT_EQ(failed.message, "");
    ASSERT_EQ(session.links.size(), 1u);
    EXPECT_EQ(session.links[0]->closes, 1);
    EXPECT_FALSE(session.cache->getConnection("dev1"));

    session.exchange = deviceAnswer;
    EXPECT_TRUE(invoke(session, "telvo://dev1/times?a=3").ok);
    EXPECT_EQ(session.connects, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Invoker, ExchangeFailure,
    ::testing::Values(FailureCase{"timeout", FakeFraming::answer(Framing::NONE_AVAIL), 2000058},
                      FailureCase{"closed_framing", FakeFraming::answer(Framing::CLOSED), 2000058},
                      FailureCase{"send_fail", FakeFraming::answer(Framing::SEND_FAIL), 2000032},
                      FailureCase{"recv_fail", FakeFraming::answer(Framing::RECV_FAIL), 2000033},
                      FailureCase{"short_exception", FakeFraming::answer(Framing::NOTIFICATION, {0, 4}),
                                  2000058}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(Invoker, ClosedCachedConnectionIsReplaced) {
    FakeSession session;
    ASSERT_TRUE(invoke(session, "telvo://dev1/times?a=3").ok);
    session.links[0]->open = false;
    ASSERT_TRUE(invoke(session, "telvo://dev1/times?a=3").ok);
    EXPECT_EQ(session.connects, 2);
    EXPECT_EQ(session.cache->getConnection("dev1")->getConnection(), session.links[1]);
    EXPECT_EQ(session.links[0]->fake().exchanges, 1);
}

// Failures before or without an exchange, each with its code and message. Codes that no step
// reports start as INTERNAL_ERROR.
TEST(Invoker, FailuresBeforeTheExchange) {
    {
        FakeSession session;
        Outcome o = invoke(session, "telvo://dev1/times");
        EXPECT_EQ(o.code, 2000030);
        EXPECT_EQ(o.message, "No parameters specified for request <b>'times'</b>, although it requires 1 parameter");
        EXPECT_EQ(session.connects, 0) << "fails before any connection is made";
    }
    {
        FakeSession session;
        Outcome o = invoke(session, "telvo://dev1/times?a=300");
        EXPECT_EQ(o.code, 2000029);
        EXPECT_EQ(session.connects, 0);
    }
    {
        FakeSession session;
        Outcome o = invoke(session, "times?a=3");
        EXPECT_EQ(o.code, 2000042) << "a URL that does not split";
        EXPECT_EQ(o.message, "times?a=3");
        EXPECT_EQ(session.connects, 0);
    }
    {
        FakeSession session;
        Outcome o = invoke(session, "telvo://dev1/times?a=3", nullptr);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.code, 2000027) << "a call without a query model";
        EXPECT_EQ(session.connects, 0);
    }
    {
        FakeSession session;
        session.connectError = 1000026;
        Outcome o = invoke(session, "telvo://dev1/times?a=3");
        EXPECT_EQ(o.code, 1000026);
        EXPECT_EQ(o.message, "dev1");
    }
    {
        FakeSession session;
        RpcSessionAccess none;
        RpcInvoker invoker(none, model("times"), "telvo://dev1/times?a=3");
        EXPECT_FALSE(invoker.invoke());
        EXPECT_EQ(invoker.errorCode(), 2000014) << "a session without device connections";
        EXPECT_EQ(invoker.errorMessage(), "dev1");
    }
    {
        FakeSession session;
        session.micro = false;
        Outcome o = invoke(session, "telvo://dev1/times?a=3");
        EXPECT_EQ(o.code, 2000025);
        EXPECT_EQ(o.message, "");
        EXPECT_EQ(session.links[0]->closes, 1);
        EXPECT_FALSE(session.cache->getConnection("dev1"));
    }
    {
        FakeSession session;
        session.settles = false;
        Outcome o = invoke(session, "telvo://dev1/times?a=3");
        EXPECT_EQ(o.code, 2000025) << "framing not settled in time";
        EXPECT_EQ(session.links[0]->closes, 1);
    }
    {
        FakeSession session;
        session.exchange = FakeFraming::answer(Framing::OK, {1});
        Outcome o = invoke(session, "telvo://dev1/times?a=3");
        EXPECT_EQ(o.code, 2000034) << "a reply too short for its values";
        EXPECT_TRUE(session.cache->getConnection("dev1")) << "the device answered: keep the connection";
    }
    {
        FakeSession session;
        session.exchange = [](unsigned char*, unsigned, unsigned, unsigned&) -> int {
            throw std::runtime_error("device gone mad");
        };
        test::ScopedCapture capture;
        Outcome o = invoke(session, "telvo://dev1/times?a=3");
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.code, 2000025);
        EXPECT_TRUE(capture->contains("Run-away exception in device request: device gone mad"));
    }
}

// Two threads calling one device that has no connection yet: one connect, both answered.
TEST(Invoker, TwoThreadsOnOneHostConnectOnce) {
    FakeSession session;
    std::mutex mutex;
    std::condition_variable cv;
    int inConnect = 0;
    bool release = false;
    RpcSessionAccess access = session.access();
    const auto inner = access.connect;
    access.connect = [&](const std::string& host, std::shared_ptr<UTelvoLink>& link, int& error) {
        std::unique_lock<std::mutex> lock(mutex);
        ++inConnect;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        lock.unlock();
        return inner(host, link, error);
    };
    test::ScopedAllLevels levels({Log::CONNECTION});
    test::ScopedCapture capture;
    bool ok[2] = {false, false};
    auto call = [&](int i) {
        RpcInvoker invoker(access, model("times"), "telvo://dev1/times?a=" + std::to_string(i + 1));
        ok[i] = invoker.invoke() != nullptr;
    };
    std::thread first(call, 0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inConnect == 1; }));
    }
    std::thread second(call, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!capture->contains("Waiting for the connect in progress to dev1") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        cv.notify_all();
    }
    first.join();
    second.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    EXPECT_EQ(session.connects, 1);
    EXPECT_EQ(inConnect, 1);
    EXPECT_EQ(session.links[0]->fake().exchanges, 2);
}

// ---- the manager ----

class Manager : public ::testing::Test {
protected:
    Outcome call(const std::string& url) {
        Outcome o{false, 0, "", "unchanged"};
        o.ok = rpc.invoke(url, o.json, o.code, o.message);
        return o;
    }

    FakeSession session;
    RpcManager rpc{session.access()};
    std::string message;
};

TEST_F(Manager, InvokesThroughTheDefaultInterface) {
    Outcome before = call("telvo://dev1/times?a=3");
    EXPECT_FALSE(before.ok);
    EXPECT_EQ(before.code, 2000067);
    EXPECT_EQ(before.message, "dev1");
    EXPECT_EQ(before.json, "unchanged");

    ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message)) << message;
    Outcome o = call("telvo://dev1/times?a=3");
    ASSERT_TRUE(o.ok) << o.code << " " << o.message;
    EXPECT_EQ(o.json, kTimesAnswer);
}

TEST_F(Manager, LookupFailures) {
    ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message));
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"status.json", 2000042, "status.json"},
        {"telvo://dev1/missing?a=1", 2000027, "missing"},
        {"telvo://dev1/Times?a=1", 2000027, "Times"},
        {"telvo://dev1", 2000027, ""},
        {"telvo://dev1/times", 2000030,
         "No parameters specified for request <b>'times'</b>, although it requires 1 parameter"},
    };
    for (const auto& c : cases) {
        Outcome o = call(std::get<0>(c));
        EXPECT_FALSE(o.ok) << std::get<0>(c);
        EXPECT_EQ(o.code, std::get<1>(c)) << std::get<0>(c);
        EXPECT_EQ(o.message, std::get<2>(c)) << std::get<0>(c);
        EXPECT_EQ(o.json, "unchanged");
    }
}

TEST_F(Manager, HostInterfacesNeverFallBackAndCompareExactly) {
    const char* other = "<utelvo_queries><query id=\"9\" name=\"other\"><request/><response/></query></utelvo_queries>";
    ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message));
    ASSERT_TRUE(rpc.setInterfaceForHost("device1", other, message));
    EXPECT_EQ(call("telvo://device1/times?a=3").code, 2000027);
    EXPECT_TRUE(call("telvo://DEVICE1/times?a=3").ok) << "DEVICE1 has no interface of its own";
    EXPECT_EQ(rpc.findInterface("device1")->count("other"), 1u);

    ASSERT_TRUE(rpc.setInterfaceForHost("device1", kInterface, message));
    EXPECT_TRUE(call("telvo://device1/times?a=3").ok) << "the second interface replaced the first";
    EXPECT_EQ(rpc.findInterface("device1")->count("other"), 0u);
}

TEST_F(Manager, BadInterfaceKeepsTheOneInPlace) {
    ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message));
    EXPECT_FALSE(rpc.setDefaultInterface("<utelvo_queries><query name=\"x\"></utelvo_queries>", message));
    EXPECT_EQ(message.rfind("The following error(s) occurred: \n   ", 0), 0u) << message;
    EXPECT_EQ(message.back(), '\n');
    EXPECT_TRUE(call("telvo://dev1/times?a=3").ok);

    message.clear();
    EXPECT_FALSE(rpc.setInterfaceForHost("dev1", "<utelvo_queries></utelvo_queries>", message));
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(call("telvo://dev1/times?a=3").ok);
}

// The application may replace interfaces while calls run on other threads.
TEST_F(Manager, InterfacesChangeWhileCallsRun) {
    ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message));
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        std::string m;
        for (int i = 0; i < 200 && !stop; ++i) {
            rpc.setDefaultInterface(kInterface, m);
            rpc.setInterfaceForHost("dev" + std::to_string(i % 3), kInterface, m);
        }
    });
    int succeeded = 0;
    for (int i = 0; i < 100; ++i) succeeded += call("telvo://dev" + std::to_string(i % 4) + "/times?a=1").ok ? 1 : 0;
    stop = true;
    setter.join();
    EXPECT_EQ(succeeded, 100);
}

}  // namespace
}  // namespace telvo
