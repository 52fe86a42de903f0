/*
 * Checks how many workers a TelvoIoService runs, what becomes of posted handlers on stop and on
 * shutdown, and how the shared instance is made and replaced. Work goes in through
 * boost::asio::post and shows its effect in atomics, which are polled with waitFor or read after
 * the workers have ended. Gates hold a handler in progress where the order of events matters.
 */
#include <json/json.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <set>
#include <thread>
#include <vector>

#include "base/telvo_thread_cache.h"
#include "util/topic/telvo_io_service.h"
#include "wait_for.h"

using telvo::TelvoIoService;
using telvo_test::Gate;
using telvo_test::waitFor;

TEST(IoService, WorkerCountAndNames) {
    telvo::TelvoThreadCache_RegisterMainThread("main");
    TelvoIoService zero("zero");
    // A request for no workers still gives one, so posted work can run.
    zero.start(0);
    EXPECT_EQ(1u, zero.maxThreads());
    TelvoIoService three("svc");
    three.start(3);
    three.start(5);  // already running: nothing changes
    EXPECT_EQ(3u, three.maxThreads());
    ASSERT_TRUE(waitFor([&] { return three.countRunningThreads() == 3; }));
    // The workers register under their names once they run.
    auto registered = [] {
        std::set<std::string> names;
        for (const auto& t : telvo::TelvoThreadCache_DumpCacheAsJson()) names.insert(t["name"].asString());
        return names.count("svc_io_worker_0") && names.count("svc_io_worker_1") && names.count("svc_io_worker_2") &&
               names.count("zero_io_worker_0");
    };
    EXPECT_TRUE(waitFor(registered));

    Json::Value dump = telvo::TelvoIoCache_DumpCacheAsJson();
    bool found = false;
    for (const auto& s : dump) {
        // The dump covers other services too, at least "zero" here, so the entry is searched by
        // name.
        if (s["name"].asString() == "svc") {
            found = true;
            EXPECT_EQ(3u, s["max_threads"].asUInt());
        }
    }
    EXPECT_TRUE(found);
    three.stop();
    EXPECT_EQ(0u, three.maxThreads());
    telvo::TelvoThreadCache_UnregisterMainThread();
}

TEST(IoService, StopRunsQueuedWorkShutdownDoesNot) {
    TelvoIoService svc("stopper");
    svc.start(1);
    Gate gate;
    std::atomic<int> ran{0};
    boost::asio::post(svc.getIoService(), [&] { gate.wait(); });
    boost::asio::post(svc.getIoService(), [&] { ++ran; });
    // Opened before stop, which lets queued handlers finish and so could not return while the
    // worker is held.
    gate.open();
    svc.stop();
    EXPECT_EQ(1, ran);

    // Started again after stop.
    svc.start(1);
    Gate hold;
    std::atomic<bool> blocking{false};
    boost::asio::post(svc.getIoService(), [&] {
        blocking = true;
        hold.wait();
    });
    boost::asio::post(svc.getIoService(), [&] { ++ran; });
    // Shutdown must find the first handler running; called earlier, it could end the loop before
    // either handler began.
    ASSERT_TRUE(waitFor([&] { return blocking.load(); }));
    // Needs a thread of its own, as this one sits in shutdown until the held handler returns.
    std::thread opener([&] {
        // Let shutdown stop the loop first; the handler in progress then finishes.
        waitFor([&] { return svc.getIoService().stopped(); });
        hold.open();
    });
    svc.shutdown();
    opener.join();
    EXPECT_EQ(1, ran);  // the queued handler was not run
}

TEST(IoService, HandlerExceptionDoesNotEndTheWorker) {
    TelvoIoService svc("throwing");
    svc.start(1);
    std::atomic<int> ran{0};
    boost::asio::post(svc.getIoService(), [] { throw std::runtime_error("handler failed"); });
    boost::asio::post(svc.getIoService(), [&] { ++ran; });
    // There is a single worker, so the second handler can run only if that worker survived the
    // exception.
    ASSERT_TRUE(waitFor([&] { return ran.load() == 1; }));
    EXPECT_EQ(1u, svc.countRunningThreads());
    svc.stop();
}

TEST(IoService, SharedServiceIsMadeOnceAndRecreatedAfterCleanup) {
    std::vector<std::thread> callers;
    // Sized in advance, so each thread writes its own element and no lock is needed.
    std::vector<std::shared_ptr<TelvoIoService>> seen(8);
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, i] { seen[i] = telvo::TelvoIoServiceSingleton::instancePtr(); });
    }
    for (auto& t : callers) t.join();
    for (const auto& s : seen) EXPECT_EQ(seen[0], s);
    EXPECT_EQ("TelvoIoServiceSingleton", seen[0]->name());
    EXPECT_EQ(8u, seen[0]->maxThreads());
    std::atomic<bool> ran{false};
    boost::asio::post(telvo::TelvoIoServiceSingleton::instance(), [&] { ran = true; });
    ASSERT_TRUE(waitFor([&] { return ran.load(); }));

    telvo::TelvoIoServiceSingleton::cleanup();
    EXPECT_EQ(0u, seen[0]->maxThreads());
    auto fresh = telvo::TelvoIoServiceSingleton::instancePtr();
    // seen still owns the old instance, so its address cannot have been reused and the comparison
    // means something.
    EXPECT_NE(seen[0], fresh);
    EXPECT_EQ(8u, fresh->maxThreads());
    seen.clear();
    telvo::TelvoIoServiceSingleton::cleanup();
}
