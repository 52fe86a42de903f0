// The device connection wrapper over a scripted framing, and the session's connection cache.

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo/utelvo_connection_manager.h"
#include "base/event.h"
#include "fake_link.h"
#include "support/log_capture.h"

namespace telvo {
namespace {

using test::FakeFraming;
using test::FakeLink;

// Put into output arguments before a call. No expected status or exception code has this value, so
// finding it afterwards shows that the call did not write the argument.
constexpr int kUntouched = -77;

// One row of the result table: what the scripted framing returns and replies, then what the
// wrapper has to make of it. The result is a plain int so that rows can also use codes that have
// no Framing name, such as 12 and -3.
struct ResultCase {
    const char* name;
    int result;
    std::vector<uint8_t> reply;
    bool ok;
    int status;
    int exceptionCode;  // kUntouched: not written
    const char* logLine;
};

class FramingResult : public ::testing::TestWithParam<ResultCase> {};

// Every framing result through the whole wrapper: its return value, status, exception code and
// the log line that names it.
TEST_P(FramingResult, MapsToStatusAndLogLine) {
    const ResultCase& c = GetParam();
    // The capture has to be in place before the call, as the log line is part of what is checked.
    // Both guards last until the end of the test.
    test::ScopedAllLevels levels({Log::BROWSER});
    test::ScopedCapture capture;
    auto link = std::make_shared<FakeLink>(std::make_shared<FakeFraming>(FakeFraming::answer(c.result, c.reply)));
    UTelvoGspConnection wrapper(link);
    // One buffer serves both directions: it goes in with 3 request bytes and a capacity of 64, and
    // the reply is read from the same memory.
    char buffer[64] = {1, 2, 3};
    unsigned length = 0;
    int status = kUntouched;
    int exceptionCode = kUntouched;
    EXPECT_EQ(wrapper.sendAndReceive(buffer, sizeof buffer, 3, length, 5000, 1000, status, exceptionCode), c.ok);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(exceptionCode, c.exceptionCode);
    EXPECT_TRUE(capture->contains(c.logLine)) << c.logLine;
    // The framing must get just the 3 request bytes and not the whole buffer, with both times
    // passed on unchanged and in the same order.
    EXPECT_EQ(link->fake().lastRequest, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(link->fake().lastTimes, (std::pair<int, int>(5000, 1000)));
}

// A notification holds the exception code in four bytes, big endian: 00 01 00 02 is 65538. With
// fewer than four bytes the code becomes -1 and the status is the general 2000058 instead of
// 2000065. Apart from success, RECV_FAIL and SEND_FAIL are the other results with a status of
// their own; the rest share 2000058. SEND_BUSY is logged by its number, as unknown codes are.
INSTANTIATE_TEST_SUITE_P(
    Wrapper, FramingResult,
    ::testing::Values(
        ResultCase{"ok", Framing::OK, {9, 8}, true, 0, kUntouched,
                   "Framing send/recv successfully completed (received 2 bytes)"},
        ResultCase{"exception_7", Framing::NOTIFICATION, {0, 0, 0, 7}, false, 2000065, 7,
                   "Device sent application exception 7"},
        ResultCase{"exception_big_endian", Framing::NOTIFICATION, {0, 1, 0, 2}, false, 2000065, 65538,
                   "Device sent application exception 65538"},
        ResultCase{"exception_short", Framing::NOTIFICATION, {0, 7}, false, 2000058, -1,
                   "Device sent exception but it could not be read from buffer - considering this a "
                   "non-application problem"},
        ResultCase{"none_avail", Framing::NONE_AVAIL, {}, false, 2000058, kUntouched,
                   "Framing send/recv error: NONE_AVAIL"},
        ResultCase{"recv_fail", Framing::RECV_FAIL, {}, false, 2000033, kUntouched,
                   "Framing send/recv error: RECV_FAIL"},
        ResultCase{"send_busy", Framing::SEND_BUSY, {}, false, 2000058, kUntouched,
                   "An error occurred when communicating with Telvo device, status = 4"},
        ResultCase{"send_fail", Framing::SEND_FAIL, {}, false, 2000032, kUntouched,
                   "Framing send/recv error: SEND_FAIL"},
        ResultCase{"closed", Framing::CLOSED, {}, false, 2000058, kUntouched, "Framing send/recv error: CLOSED"},
        ResultCase{"err", Framing::ERR, {}, false, 2000058, kUntouched, "Framing send/recv error: ERR"},
        ResultCase{"inv_op", Framing::INV_OP, {}, false, 2000058, kUntouched, "Framing send/recv error: INV_OP"},
        ResultCase{"transceiver_error", 12, {}, false, 2000058, kUntouched,
                   "An error occurred when communicating with Telvo device, status = 12"},
        ResultCase{"negative", -3, {}, false, 2000058, kUntouched,
                   "An error occurred when communicating with Telvo device, status = -3"}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

// Goes through the stream operator, so the tests check the names as they appear in streamed
// output.
std::string printed(ConnectionType type) {
    std::ostringstream out;
    out << type;
    return out.str();
}

// A missing connection and a connection without framing are treated alike: the call returns false
// before it writes status or exception code. A caller therefore has to preset both, since false
// alone does not say that they were set.
TEST(Wrapper, WithoutConnectionOrFramingFailsAtOnceLeavingStatus) {
    test::ScopedCapture capture;
    // The first link is a null pointer, the second is a link object that has no framing.
    for (auto link : {std::shared_ptr<FakeLink>(), std::make_shared<FakeLink>(nullptr)}) {
        UTelvoGspConnection wrapper(link);
        char buffer[8] = {};
        unsigned length = 0;
        int status = kUntouched;
        int exceptionCode = kUntouched;
        EXPECT_FALSE(wrapper.sendAndReceive(buffer, sizeof buffer, 1, length, 100, 10, status, exceptionCode));
        EXPECT_EQ(status, kUntouched);
        EXPECT_EQ(exceptionCode, kUntouched);
        EXPECT_EQ(wrapper.connectionType(), ConnectionType::Unknown);
        EXPECT_EQ(printed(wrapper.connectionType()), "Unknown");
    }
    // One line for each of the two links, so neither round failed for another reason.
    EXPECT_EQ(capture->count("Framing pointer not available"), 2u);
    // Without a connection the wrapper still answers: it is not open, its URL is empty, and close
    // has to return without touching the null pointer.
    UTelvoGspConnection empty(nullptr);
    EXPECT_FALSE(empty.isOpen());
    EXPECT_EQ(empty.customUrl(), "");
    empty.close();
}

TEST(Wrapper, FramingThatNeverSettlesFailsAfterTheWaitLeavingStatus) {
    test::ScopedCapture capture;
    auto link = std::make_shared<FakeLink>();
    // The wrapper takes the framing as settled once unique is true. Here it stays false, so the 60
    // ms given to the constructor run out.
    link->fake().unique = false;
    UTelvoGspConnection wrapper(link, 60);
    char buffer[8] = {};
    unsigned length = 0;
    int status = kUntouched;
    int exceptionCode = kUntouched;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wrapper.sendAndReceive(buffer, sizeof buffer, 1, length, 100, 10, status, exceptionCode));
    // Only a lower bound is checked, so a slow machine cannot fail the test. The exchange count
    // below shows that no request went out on the unsettled framing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(status, kUntouched);
    EXPECT_EQ(link->fake().exchanges, 0);
    EXPECT_TRUE(capture->contains("Framing not ready within 60 ms"));
}

// A settled framing is used on the first look, without a pause before it: even a wrapper that
// allows no time at all for settling makes its call.
TEST(Wrapper, ASettledFramingIsUsedAtOnce) {
    auto framing = std::make_shared<FakeFraming>(FakeFraming::answer(Framing::OK, {1}));
    auto link = std::make_shared<FakeLink>(framing);
    // With a limit of 0 the call can succeed only if the framing is looked at before the time is.
    // The single readiness check below shows that it was not asked twice.
    UTelvoGspConnection wrapper(link, 0);
    char buffer[8] = {};
    unsigned length = 0;
    int status = kUntouched;
    int exceptionCode = kUntouched;
    EXPECT_TRUE(wrapper.sendAndReceive(buffer, sizeof buffer, 1, length, 100, 10, status, exceptionCode));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(framing->readinessChecks, 1);
    EXPECT_EQ(link->fake().exchanges, 1);
}

TEST(Wrapper, WaitsForTheFramingToSettle) {
    auto framing = std::make_shared<FakeFraming>(FakeFraming::answer(Framing::OK, {1}));
    framing->unique = false;
    auto link = std::make_shared<FakeLink>(framing);
    // The limit is far longer than the settling takes, so success comes from the framing settling.
    UTelvoGspConnection wrapper(link, 10000);
    // Waiting for three looks makes sure the wrapper has found the framing unsettled and is
    // waiting before that changes.
    std::thread settle([&] {
        // Settles once the wrapper has looked a few times.
        while (framing->readinessChecks < 3) std::this_thread::yield();
        framing->unique = true;
    });
    char buffer[8] = {};
    unsigned length = 0;
    int status = kUntouched;
    int exceptionCode = kUntouched;
    EXPECT_TRUE(wrapper.sendAndReceive(buffer, sizeof buffer, 1, length, 100, 10, status, exceptionCode));
    // The thread uses locals of this test by reference, so it is joined before they go out of
    // scope.
    settle.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(length, 1u);
}

// Closed while it waits for the framing to settle (its session closed): the wait ends with the
// connection, not at its limit.
TEST(Wrapper, AConnectionClosedWhileItsFramingSettlesEndsTheWait) {
    auto link = std::make_shared<FakeLink>();
    link->fake().unique = false;
    // The limit of 60 seconds is well above the 10 seconds allowed below, so a wait that ran to
    // its limit could not pass.
    UTelvoGspConnection wrapper(link, 60000);
    // Closes only after three looks, so that the close falls within the wait and not before the
    // call.
    std::thread closer([&] {
        while (link->fake().readinessChecks < 3) std::this_thread::yield();
        wrapper.close();
    });
    char buffer[8] = {};
    unsigned length = 0;
    int status = kUntouched;
    int exceptionCode = kUntouched;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wrapper.sendAndReceive(buffer, sizeof buffer, 1, length, 100, 10, status, exceptionCode));
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(link->fake().exchanges, 0);
}

// Framing kinds and ConnectionType values are numbered differently and must not be cast into each
// other: kind 4 is P2P, while P2P itself has the value 0. Kinds 1, 3 and 6 all count as TCP, and a
// kind outside 1 to 6 is Unknown.
TEST(Wrapper, ConnectionTypeByFramingKind) {
    const std::vector<std::pair<int, ConnectionType>> cases = {
        {0, ConnectionType::Unknown},         {1, ConnectionType::TCP},
        {2, ConnectionType::LocalLegacy},     {3, ConnectionType::TCP},
        {4, ConnectionType::P2P},             {5, ConnectionType::LocalConnection},
        {6, ConnectionType::TCP},             {7, ConnectionType::Unknown},
        {8, ConnectionType::Unknown},         {-1, ConnectionType::Unknown}};
    for (const auto& c : cases) {
        auto link = std::make_shared<FakeLink>();
        link->fake().type = c.first;
        EXPECT_EQ(UTelvoGspConnection(link).connectionType(), c.second) << c.first;
    }
    // These are the ConnectionType values themselves. A number outside the range prints nothing,
    // which is not the same as Unknown, value 6.
    const std::vector<std::pair<int, std::string>> names = {{0, "P2P"},         {1, "TCP"},
                                                            {2, "HTTP"},        {3, "LocalLegacy"},
                                                            {4, "LocalConnection"}, {5, "Framing"},
                                                            {6, "Unknown"},     {7, ""},
                                                            {-1, ""}};
    for (const auto& n : names) EXPECT_EQ(printed(static_cast<ConnectionType>(n.first)), n.second) << n.first;
}

TEST(Wrapper, ForwardsTheDeviceTextsAndClose) {
    auto link = std::make_shared<FakeLink>();
    UTelvoGspConnection wrapper(link);
    // The wrapper writes through to the link, so the URL is read back from the link itself. It
    // also hands out the very pointer it was given.
    wrapper.setCustomUrl("http://dd.example/x");
    wrapper.setMicroVersion("1.2");
    EXPECT_EQ(link->customUrl(), "http://dd.example/x");
    EXPECT_EQ(wrapper.microVersion(), "1.2");
    EXPECT_EQ(wrapper.getConnection(), link);
    EXPECT_TRUE(wrapper.isOpen());
    wrapper.close();
    EXPECT_FALSE(wrapper.isOpen());
    EXPECT_EQ(link->closes, 1);
}

// A wrapper closes its connection when it goes away only when nobody else holds the connection.
TEST(Wrapper, DestructionClosesOnlyAConnectionItHoldsAlone) {
    // The local pointer is a second holder, so the wrapper's destructor must leave the connection
    // open.
    auto shared = std::make_shared<FakeLink>();
    { UTelvoGspConnection wrapper(shared); }
    EXPECT_EQ(shared->closes, 0) << "another holder still uses it";

    // A raw pointer, so that the wrapper gets the only shared one. The link is gone once the
    // wrapper is, and for that reason the closes are counted in a local variable and not read from
    // the link.
    auto* alone = new FakeLink();
    std::atomic<int> closes{0};
    alone->onClose = [&closes] { ++closes; };
    { UTelvoGspConnection wrapper{std::shared_ptr<UTelvoLink>(alone)}; }
    EXPECT_EQ(closes, 1);

    // A closed connection held alone is simply let go. The weak pointer shows that it was freed,
    // which works only because the move below leaves no other holder here.
    auto closed = std::make_shared<FakeLink>();
    closed->open = false;
    std::weak_ptr<FakeLink> watch = closed;
    {
        UTelvoGspConnection wrapper(std::move(closed));
    }
    EXPECT_TRUE(watch.expired());
}

// ---- the cache ----

std::shared_ptr<UTelvoConnectionWrapperInterface> wrap(const std::shared_ptr<FakeLink>& link) {
    // The caller keeps its own pointer to the link. Destroying the wrapper then does not close it,
    // and a close counted on such a link was made explicitly.
    return std::make_shared<UTelvoGspConnection>(link);
}

TEST(Cache, AddGetReplaceRemoveClear) {
    test::ScopedAllLevels levels({Log::CONNECTION});
    test::ScopedCapture capture;
    UTelvoConnectionManager cache;
    EXPECT_FALSE(cache.getConnection("dev"));
    EXPECT_TRUE(capture->contains("No cached micro connection to dev"));

    auto firstLink = std::make_shared<FakeLink>();
    auto secondLink = std::make_shared<FakeLink>();
    auto first = wrap(firstLink);
    auto second = wrap(secondLink);
    cache.addConnection("dev", first);
    // The same host again: the new wrapper takes the place of the old one. A request may still be
    // using the old one, so the cache drops its reference and does not close the connection.
    cache.addConnection("dev", second);
    EXPECT_TRUE(capture->contains("Added micro connection to dev to cache"));
    EXPECT_EQ(cache.getConnection("dev"), second);
    EXPECT_TRUE(capture->contains("Re-using cached micro connection to dev"));
    EXPECT_EQ(first.use_count(), 1) << "replaced wrapper released";
    EXPECT_EQ(firstLink->closes, 0) << "but not closed by the cache";
    EXPECT_FALSE(cache.getConnection("DEV")) << "hosts compare byte by byte";

    // An unknown host is ignored and other entries stay as they are.
    cache.removeConnection("unknown");
    EXPECT_EQ(cache.getConnection("dev"), second);

    cache.removeConnection("dev");
    // The test still holds both wrapper and link, so this close came from the removal and not from
    // a destructor.
    EXPECT_EQ(secondLink->closes, 1);
    EXPECT_TRUE(capture->contains("Closing micro connection to dev"));
    EXPECT_TRUE(capture->contains("Removing micro connection to dev from cache"));
    EXPECT_FALSE(cache.getConnection("dev"));

    auto closedLink = std::make_shared<FakeLink>();
    closedLink->open = false;
    cache.addConnection("gone", wrap(closedLink));
    cache.removeConnection("gone");
    EXPECT_EQ(closedLink->closes, 0) << "an already closed connection is not closed again";
    EXPECT_FALSE(cache.getConnection("gone"));

    cache.addConnection("a", wrap(std::make_shared<FakeLink>()));
    cache.addConnection("b", wrap(std::make_shared<FakeLink>()));
    cache.clear();
    EXPECT_FALSE(cache.getConnection("a"));
    EXPECT_FALSE(cache.getConnection("b"));
}

// Closing a connection may take its framing's time; the cache stays usable meanwhile. The close
// hook asks the cache from another thread and sees whether it answered while the close ran.
TEST(Cache, ClosesNeverUnderItsMutex) {
    UTelvoConnectionManager cache;
    std::vector<bool> answeredDuringClose;
    // Kept until the end: a probe stuck on the cache's mutex finishes once the close returns.
    std::vector<std::future<std::shared_ptr<UTelvoConnectionWrapperInterface>>> probes;
    // Runs inside a link's close. It asks for a host that is not cached, so the answer depends
    // only on whether the mutex is free, and 2 seconds without one count as blocked.
    auto probe = [&] {
        // The destructor of a future from std::async waits for its thread. If this one were
        // dropped inside the hook, a held mutex would hang the test for good instead of recording
        // a false.
        probes.push_back(std::async(std::launch::async, [&] { return cache.getConnection("elsewhere"); }));
        answeredDuringClose.push_back(probes.back().wait_for(std::chrono::seconds(2)) == std::future_status::ready);
    };

    // First way to a close: removeConnection closes the connection explicitly.
    auto removed = std::make_shared<FakeLink>();
    removed->onClose = probe;
    cache.addConnection("dev", wrap(removed));
    cache.removeConnection("dev");

    auto owned = std::make_shared<FakeLink>();
    owned->onClose = probe;
    // The link is moved in, so that the wrapper is its only holder and the cache the only holder
    // of the wrapper.
    cache.addConnection("dev", std::make_shared<UTelvoGspConnection>(std::move(owned)));
    cache.clear();  // the cache held the only wrapper: destroying it closes the connection

    // A cleared cache is over: replacement is shown on another one.
    UTelvoConnectionManager other;
    auto replaced = std::make_shared<FakeLink>();
    replaced->onClose = probe;
    other.addConnection("dev", std::make_shared<UTelvoGspConnection>(std::move(replaced)));
    // Third way: the new entry pushes out the only reference to the old wrapper, and its
    // destructor closes the link. That destructor, too, has to run after the mutex is released.
    other.addConnection("dev", wrap(std::make_shared<FakeLink>()));

    // Three entries also show that the hook ran once for each link; with none at all the loop
    // below would pass without checking anything.
    ASSERT_EQ(answeredDuringClose.size(), 3u);
    for (bool answered : answeredDuringClose) EXPECT_TRUE(answered);
}

// Clearing ends the session's connections: those cached, and those requests still hold after
// the cache let them go (replaced, or handed out and since replaced); nothing is kept afterwards.
TEST(Cache, ClearClosesEveryConnectionItHandedOutAndKeepsNoneAfterwards) {
    // Host b goes through three wrappers. The first two are no longer in the map when clear runs,
    // but this test still holds them, so the cache has to keep track of what it handed out beyond
    // its current entries.
    UTelvoConnectionManager cache;
    auto cachedLink = std::make_shared<FakeLink>();
    auto heldLink = std::make_shared<FakeLink>();
    auto replacedLink = std::make_shared<FakeLink>();
    auto closedLink = std::make_shared<FakeLink>();
    closedLink->open = false;
    cache.addConnection("a", wrap(cachedLink));
    // A request holds the wrapper it got; the cache has since moved on to another one.
    cache.addConnection("b", wrap(heldLink));
    const auto held = cache.getConnection("b");
    cache.addConnection("b", wrap(replacedLink));
    const auto replacedHeld = cache.getConnection("b");
    cache.addConnection("b", wrap(closedLink));
    cache.clear();
    EXPECT_EQ(1, cachedLink->closes);
    EXPECT_EQ(1, heldLink->closes);
    EXPECT_EQ(1, replacedLink->closes);
    EXPECT_EQ(0, closedLink->closes) << "an already closed connection is not closed again";
    EXPECT_FALSE(cache.getConnection("a"));

    // After clear the cache takes nothing more. The test still holds the link, so the count of one
    // is an explicit close.
    auto late = std::make_shared<FakeLink>();
    cache.addConnection("c", wrap(late));
    EXPECT_EQ(1, late->closes) << "a connection offered after the end is closed, not kept";
    EXPECT_FALSE(cache.getConnection("c"));
    int made = 0;
    std::shared_ptr<UTelvoConnectionWrapperInterface> got;
    int error = 0;
    // The connect function is not even called on a cleared cache. The caller gets NOT_LOGGED_IN,
    // so it can tell an ended session from a failed connect.
    EXPECT_FALSE(cache.connectOnce(
        "d",
        [&](const std::string&, std::shared_ptr<UTelvoConnectionWrapperInterface>& w, int&) {
            ++made;
            w = wrap(std::make_shared<FakeLink>());
            return true;
        },
        got, error));
    EXPECT_EQ(0, made);
    EXPECT_EQ(Event::NOT_LOGGED_IN, error);
}

TEST(Cache, RemovingAFailedWrapperKeepsANewerOne) {
    UTelvoConnectionManager cache;
    auto oldLink = std::make_shared<FakeLink>();
    auto old = wrap(oldLink);
    auto newer = wrap(std::make_shared<FakeLink>());
    cache.addConnection("dev", newer);
    // Closes the wrapper it is given but removes the entry only if it is that same wrapper. A
    // request that failed on an old connection would otherwise throw away the one another request
    // has made since.
    cache.removeConnection("dev", old);
    EXPECT_EQ(cache.getConnection("dev"), newer);
    EXPECT_EQ(oldLink->closes, 1) << "the failed one is closed";
    cache.removeConnection("dev", newer);
    EXPECT_FALSE(cache.getConnection("dev"));
}

// ---- one connect per host ----

class ConnectOnce : public ::testing::Test {
protected:
    // Blocks inside the connect until released, so that a second caller finds it in flight.
    bool blockingConnect(const std::string&, std::shared_ptr<UTelvoConnectionWrapperInterface>& wrapper, int& error) {
        // Counted before blocking, so a connect still in flight is included. The tests rely on
        // this to show that a waiting caller started none of its own.
        ++connects;
        {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
            // The wait gives up the mutex, so release() can take it. The flag stays set, so a
            // connect that begins after the release passes straight through.
            changed.wait(lock, [&] { return released; });
        }
        if (!succeed) {
            error = 1000026;
            return false;
        }
        // Kept so that a test can count closes on the link. It also makes the test a second
        // holder, so destroying the wrapper alone does not close it.
        lastLink = std::make_shared<FakeLink>();
        wrapper = wrap(lastLink);
        return true;
    }

    // Polls for conditions that nothing signals, such as a line in the log. It gives up after 10
    // seconds, so that a broken case fails instead of hanging.
    bool waitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The flag changes under the mutex, so a connect that is just about to wait cannot miss the
    // notification.
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

    // Two callers on one host: the second one arrives while the first connects.
    void runTwo(bool (&ok)[2], std::shared_ptr<UTelvoConnectionWrapperInterface> (&wrappers)[2], int (&errors)[2]) {
        // The line that shows the second caller waiting is logged for CONNECTION, so the levels
        // and the capture have to be set before either thread starts.
        test::ScopedAllLevels levels({Log::CONNECTION});
        test::ScopedCapture capture;
        const auto connect = [this](const std::string& h, std::shared_ptr<UTelvoConnectionWrapperInterface>& w,
                                    int& e) { return blockingConnect(h, w, e); };
        // Each thread writes only its own slot of the three arrays, and the caller reads them
        // after both joins, so they need no lock.
        std::thread first([&] { ok[0] = cache.connectOnce("dev", connect, wrappers[0], errors[0]); });
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The second thread starts only once the first is inside the connect. Otherwise either
            // one could become the caller that connects.
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
        }
        std::thread second([&] { ok[1] = cache.connectOnce("dev", connect, wrappers[1], errors[1]); });
        // Releasing before this line is logged would let the first connect finish early. The
        // second caller would then find a cached entry, and the wait would go untested.
        EXPECT_TRUE(waitFor([&] { return capture->contains("Waiting for the connect in progress to dev"); }));
        release();
        first.join();
        second.join();
    }

    UTelvoConnectionManager cache;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool succeed = true;
    // Atomic because the connecting threads count it up without taking the mutex.
    std::atomic<int> connects{0};
    std::shared_ptr<FakeLink> lastLink;
};

// Both callers get the same wrapper from a single connect, and it is also the one left in the
// cache.
TEST_F(ConnectOnce, SecondCallerWaitsAndSharesTheConnection) {
    bool ok[2] = {false, false};
    std::shared_ptr<UTelvoConnectionWrapperInterface> wrappers[2];
    int errors[2] = {0, 0};
    runTwo(ok, wrappers, errors);
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(wrappers[0], wrappers[1]);
    EXPECT_EQ(cache.getConnection("dev"), wrappers[0]);
}

// The waiting caller gets the error of the connect it waited for and does not try again itself.
// The ok flags start as true, so both must be overwritten.
TEST_F(ConnectOnce, SecondCallerSharesTheFailure) {
    succeed = false;
    bool ok[2] = {true, true};
    std::shared_ptr<UTelvoConnectionWrapperInterface> wrappers[2];
    int errors[2] = {0, 0};
    runTwo(ok, wrappers, errors);
    EXPECT_FALSE(ok[0]);
    EXPECT_FALSE(ok[1]);
    EXPECT_EQ(errors[0], 1000026);
    EXPECT_EQ(errors[1], 1000026);
    EXPECT_EQ(connects, 1);
    EXPECT_FALSE(cache.getConnection("dev"));
}

// A connect that does not return keeps a waiting caller only up to the wait limit.
TEST_F(ConnectOnce, AWaitingCallerGivesUpAfterTheLimit) {
    // The argument limits the wait for another caller's connect to 50 ms. It does not limit the
    // connect itself: the first caller, held far longer, still succeeds.
    UTelvoConnectionManager limited(50);
    const auto connect = [this](const std::string& h, std::shared_ptr<UTelvoConnectionWrapperInterface>& w,
                                int& e) { return blockingConnect(h, w, e); };
    bool firstOk = false;
    std::shared_ptr<UTelvoConnectionWrapperInterface> firstWrapper;
    int firstError = 0;
    std::thread first([&] { firstOk = limited.connectOnce("dev", connect, firstWrapper, firstError); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    std::shared_ptr<UTelvoConnectionWrapperInterface> got;
    int error = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(limited.connectOnce("dev", connect, got, error));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // The waiting caller gives up with an error and starts no connect of its own, as the count
    // below shows.
    EXPECT_EQ(error, 1000026);
    EXPECT_EQ(connects, 1);
    release();
    first.join();
    EXPECT_TRUE(firstOk);
    // The connect that outlasted the waiting caller is still good, so its result is cached for
    // later requests.
    EXPECT_EQ(limited.getConnection("dev"), firstWrapper);
}

// Cleared while a connect runs: a caller waiting for it gives up at once, and what the connect
// makes is closed instead of cached.
TEST_F(ConnectOnce, ClearEndsTheWaitAndTheConnectInFlight) {
    std::shared_ptr<FakeLink> madeLink;
    const auto connect = [&](const std::string& h, std::shared_ptr<UTelvoConnectionWrapperInterface>& w, int& e) {
        const bool ok = blockingConnect(h, w, e);
        // Taken in the connecting thread and read by the test only after that thread is joined.
        madeLink = lastLink;
        return ok;
    };
    bool firstOk = true;
    std::shared_ptr<UTelvoConnectionWrapperInterface> firstWrapper;
    int firstError = 0;
    std::thread first([&] { firstOk = cache.connectOnce("dev", connect, firstWrapper, firstError); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    auto second = std::async(std::launch::async, [&] {
        std::shared_ptr<UTelvoConnectionWrapperInterface> got;
        int error = 0;
        const bool ok = cache.connectOnce("dev", connect, got, error);
        return std::make_pair(ok, error);
    });
    // Still waiting after 20 ms. If the second thread were slow and started only after the clear,
    // it would get the same NOT_LOGGED_IN, so the outcome does not hang on this timing.
    EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(20)));
    cache.clear();
    // Ended before the connect in flight returns.
    ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(10)));
    const auto secondOutcome = second.get();
    EXPECT_FALSE(secondOutcome.first);
    EXPECT_EQ(Event::NOT_LOGGED_IN, secondOutcome.second);
    // The connect itself now succeeds, but the cache was cleared meanwhile. The first caller
    // therefore gets false, NOT_LOGGED_IN and no wrapper.
    release();
    first.join();
    EXPECT_FALSE(firstOk);
    EXPECT_EQ(Event::NOT_LOGGED_IN, firstError);
    EXPECT_FALSE(firstWrapper);
    ASSERT_TRUE(madeLink);
    // The test holds the link too, so the wrapper's destructor would have left it open; the cache
    // has to close it explicitly.
    EXPECT_EQ(1, madeLink->closes);
    EXPECT_FALSE(cache.getConnection("dev"));
    EXPECT_EQ(1, connects.load());
}

TEST_F(ConnectOnce, ReusesAnOpenEntryAndReplacesAClosedOne) {
    auto link = std::make_shared<FakeLink>();
    auto cached = wrap(link);
    cache.addConnection("dev", cached);
    int made = 0;
    const auto connect = [&](const std::string&, std::shared_ptr<UTelvoConnectionWrapperInterface>& w, int&) {
        ++made;
        w = wrap(std::make_shared<FakeLink>());
        return true;
    };
    std::shared_ptr<UTelvoConnectionWrapperInterface> got;
    int error = 0;
    // The cached connection is open, so it is returned and the connect function is not called.
    ASSERT_TRUE(cache.connectOnce("dev", connect, got, error));
    EXPECT_EQ(got, cached);
    EXPECT_EQ(made, 0);

    // Closed behind the cache's back, as when a device drops the connection. The entry is still
    // there, so connectOnce has to check that it is open before handing it out.
    link->open = false;
    ASSERT_TRUE(cache.connectOnce("dev", connect, got, error));
    EXPECT_NE(got, cached);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(cache.getConnection("dev"), got);
}

TEST_F(ConnectOnce, AThrowingConnectIsAFailureAndFreesTheHost) {
    std::shared_ptr<UTelvoConnectionWrapperInterface> got;
    int error = 0;
    // The exception must not reach the caller: it becomes false with error 2000025.
    EXPECT_FALSE(cache.connectOnce(
        "dev",
        [](const std::string&, std::shared_ptr<UTelvoConnectionWrapperInterface>&, int&) -> bool {
            throw std::runtime_error("boom");
        },
        got, error));
    EXPECT_EQ(error, 2000025);
    // Had the throw left the host marked as connecting, this call would wait for a connect that no
    // longer runs. Instead it runs its own connect and succeeds.
    EXPECT_TRUE(cache.connectOnce(
        "dev",
        [](const std::string&, std::shared_ptr<UTelvoConnectionWrapperInterface>& w, int&) {
            w = wrap(std::make_shared<FakeLink>());
            return true;
        },
        got, error));
    EXPECT_TRUE(got);
}

}  // namespace
}  // namespace telvo
