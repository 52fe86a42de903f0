// The worker pool, the application's order of start and stop, garbage collection and the timer
// channel, on real worker and timer threads.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/exception/all.hpp>
#include <json/value.h>

#include <algorithm>
#include <climits>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/concurrent_queue.h"
#include "framework/timerchannel.h"
#include "util/topic/telvo_io_service.h"
#include "framework_support.h"
#include "support/log_capture.h"

namespace telvo::test {
namespace {

// Collection every 20 ms instead of 10 s.
const auto* const environment = ::testing::AddGlobalTestEnvironment(
    new FrameworkEnvironment({"maxAutomataIdleTime=30000", "automataCleanUpInterval=20", "timerWorkers=1"}));

// Tests call start() themselves, to choose the number of workers. Stopping is left to TearDown(),
// which also follows tests that have already stopped the application, so stop() has to bear being
// repeated.
class RunningApp : public ::testing::Test {
protected:
    // The list is fetched last; when an assertion above it fails, this function returns with list
    // still unset.
    void start(int workers = 2) {
        app.reset(new TestApplication("ec", workers));
        int reason = -1;
        ASSERT_TRUE(app->initialise(reason));
        EXPECT_EQ(reason, 0);
        ASSERT_TRUE(app->run());
        list = app->automataList();
    }
    // Runs after the locals of the test body are gone. A handler that captured them by reference
    // must have had its last message before the body ends, which is why the tests wait for their
    // deliveries.
    void TearDown() override {
        if (app) app->stop(false);
        app.reset();
    }
    // The expected count is the number of messages after which the delivered latch opens. A test
    // that waits on it must send at least that many; a sentinel gets a high count because its
    // latch is not used.
    boost::shared_ptr<RecordingAutomata> add(const AutomataId& id, int expected = 1) {
        boost::shared_ptr<RecordingAutomata> a(new RecordingAutomata(app.get(), id, expected));
        app->addAutomata(a);
        return a;
    }
    // With one worker: everything queued before this call has been handled when it returns.
    void drain(const boost::shared_ptr<RecordingAutomata>& sentinel) {
        // One round is not enough for a message without a target. It is queued again as a
        // redirect, which lands behind the first sentinel message; the second sentinel message is
        // queued behind that redirect, so its arrival shows the redirect was handled too.
        for (int round = 0; round < 2; ++round) {
            const size_t before = sentinel->messages().size();
            list->sendMessage(testMessage(sentinel->getAutomataId(), -1));
            ASSERT_TRUE(waitFor([&] { return sentinel->messages().size() > before; }));
        }
    }

    std::unique_ptr<TestApplication> app;
    std::shared_ptr<AutomataList> list;
};

TEST_F(RunningApp, RoutesMessagesByIdentifier) {
    start();
    auto a = add(AutomataId('x', 1, 0), 2);
    auto b = add(AutomataId('x', 2, 0), 1);
    list->sendMessage(testMessage(AutomataId('x', 1, 0), 1));
    list->sendMessage(testMessage(AutomataId('x', 2, 0), 2));
    list->sendMessage(testMessage(AutomataId('x', 1, 0), 3));
    ASSERT_TRUE(a->delivered.wait());
    ASSERT_TRUE(b->delivered.wait());
    auto numbers = a->numbers();
    // Sorted, so that this test speaks about routing only. Arrival order has a test of its own
    // with a busy automata.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<int>{1, 3}));
    EXPECT_EQ(b->numbers(), std::vector<int>{2});
    EXPECT_EQ(a->handledMessages(), 2u);
}

TEST_F(RunningApp, MissingTargetIsRedirectedToItsZink) {
    start();
    auto zink = add(AutomataId('z', 1, 0));
    // No automata x:9:0 exists. The worker that fails to find it puts the zink's identifier in
    // place of the target, marks the message as redirected and queues it again, which is what the
    // two checks below see.
    list->sendMessage(testMessage(AutomataId('x', 9, 0), 7, AutomataId('z', 1, 0)));
    ASSERT_TRUE(zink->delivered.wait());
    const auto message = zink->messages().at(0);
    EXPECT_TRUE(message->isRedirected());
    EXPECT_EQ(message->getAutomataId(), AutomataId('z', 1, 0));
}

TEST_F(RunningApp, MissingTargetWithoutZinkPassesTwiceAndIsDropped) {
    // With a single worker its name in the log ends in _0, so the full prefix of the lines can be
    // compared, and drain() can promise that both passes are over.
    start(1);
    auto sentinel = add(AutomataId('s', 1, 0), 100);
    ScopedMask mask(Log::AUTOMATLST, LogMask::trace);
    ScopedCapture log;
    list->sendMessage(testMessage(AutomataId('x', 9, 0), 1));
    drain(sentinel);
    EXPECT_TRUE(log->contains("ec_automatalistworker_0 Could not find automata: AutomataId(x:9:0)"));
    EXPECT_TRUE(log->contains("ec_automatalistworker_0 Enqueue Message: Redirect "));
    // The message has no zink, so its redirect goes to the empty identifier. That target is not
    // found either, and since the message is already marked as redirected it is dropped instead of
    // going round again.
    EXPECT_TRUE(log->contains("ec_automatalistworker_0 Could not find automata: AutomataId(0x0:0:0)"));
    EXPECT_EQ(log->count("Redirected ignored... just discarding the message"), 1u);
}

// Messages for an automata that a worker is delivering to wait for that worker, which hands them
// over in arrival order as soon as the handler returns, one handler at a time.
TEST_F(RunningApp, BusyAutomataGetsWaitingMessagesInOrderFromTheWorkerThatFinishes) {
    // One worker stays inside the handler of message 0, which leaves three free to pick up the
    // later messages and find the automata busy.
    start(4);
    constexpr int kMessages = 50;
    auto a = add(AutomataId('x', 1, 0), kMessages);
    Latch release;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::thread::id firstWorker;
    std::vector<std::thread::id> workers;
    a->onEvent = [&](const boost::shared_ptr<Message>& m) {
        const int now = inside.fetch_add(1) + 1;
        mostInside.store(std::max(mostInside.load(), now));
        // Written without a lock: handlers of one automata run one after the other, and the test
        // thread reads the vector only after the last delivery.
        workers.push_back(std::this_thread::get_id());
        if (static_cast<TestMessage&>(*m).number == 0) release.wait();
        inside.fetch_sub(1);
    };
    list->sendMessage(testMessage(AutomataId('x', 1, 0), 0));
    // The message is recorded before its handler returns, so a size of 1 means a worker has
    // reached the handler while the latch still holds it there.
    ASSERT_TRUE(waitFor([&] { return a->messages().size() == 1; }));
    // One at a time, so that their order is known: each is taken by a free worker and found busy.
    for (int n = 1; n < kMessages; ++n) {
        list->sendMessage(testMessage(AutomataId('x', 1, 0), n));
        // The count of blocked messages rises once a worker has found the automata busy. Waiting
        // for it to reach n before sending n + 1 keeps two workers from setting their messages
        // aside in swapped order.
        ASSERT_TRUE(waitFor([&] { return list->blockedMessages() == static_cast<uint64_t>(n); }));
    }
    EXPECT_EQ(a->messages().size(), 1u);
    release.countDown();
    ASSERT_TRUE(a->delivered.wait());
    std::vector<int> expected(kMessages);
    for (int n = 0; n < kMessages; ++n) expected[n] = n;
    EXPECT_EQ(a->numbers(), expected);
    EXPECT_EQ(mostInside.load(), 1);
    // All but message 0 arrived while the handler was held: 49 of 50.
    EXPECT_EQ(a->blockedMessages(), static_cast<uint64_t>(kMessages - 1));
    // None went through the timer channel: the worker that finished the first delivered them all.
    EXPECT_EQ(std::count(workers.begin(), workers.end(), workers.front()), kMessages);
    EXPECT_EQ(app->timerChannel()->pendingCount(), 0u);
}

// An automata that handles messages where they are sent: while idle, the sending thread runs its
// handler before the send returns; what that handler sends (to itself too) goes to the workers, in
// order, and an automata whose event lock another thread holds is left to the workers as well.
TEST_F(RunningApp, IdleAutomataHandlesOnTheSendingThreadAndNeverNests) {
    start(2);
    auto a = add(AutomataId('w', 1, 0), 3);
    a->setHandlesWhereSent(true);
    std::mutex threadsMutex;
    std::vector<std::thread::id> threadsSeen;
    // Returns a copy taken under the lock, because the test thread reads the list while workers
    // may still be adding to it.
    auto threads = [&] {
        std::lock_guard<std::mutex> lock(threadsMutex);
        return threadsSeen;
    };
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    a->onEvent = [&](const boost::shared_ptr<Message>& m) {
        const int now = inside.fetch_add(1) + 1;
        mostInside.store(std::max(mostInside.load(), now));
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            threadsSeen.push_back(std::this_thread::get_id());
        }
        // Message 1 is being handled on the test thread at this moment. If this send also ran the
        // handler in place, the handler would be nested in itself and mostInside would reach 2.
        if (static_cast<TestMessage&>(*m).number == 1) list->sendMessage(testMessage(AutomataId('w', 1, 0), 2));
        inside.fetch_sub(1);
    };
    list->sendMessage(testMessage(AutomataId('w', 1, 0), 1));
    // Deliberately without a wait: the handler must have run before sendMessage() returned.
    ASSERT_GE(threads().size(), 1u);
    EXPECT_EQ(threads().at(0), std::this_thread::get_id());
    ASSERT_TRUE(waitFor([&] { return threads().size() == 2; }));
    EXPECT_NE(threads().at(1), std::this_thread::get_id());

    Latch held, release;
    // The lock is held by a separate thread because it is recursive: had the test thread locked
    // it, its own send could lock it again and handle the message in place.
    std::thread holder([&] {
        boost::lock_guard<boost::recursive_mutex> busy(a->eventLock());
        held.countDown();
        release.wait();
    });
    ASSERT_TRUE(held.wait());
    list->sendMessage(testMessage(AutomataId('w', 1, 0), 3));
    // Still 2 while the lock is held: the send came back without handling message 3 and without
    // waiting for the holder.
    EXPECT_EQ(a->messages().size(), 2u);
    release.countDown();
    holder.join();
    ASSERT_TRUE(a->delivered.wait());
    EXPECT_EQ(a->numbers(), (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(threads().size(), 3u);
    EXPECT_NE(threads().at(2), std::this_thread::get_id());
    EXPECT_EQ(mostInside.load(), 1);
    EXPECT_TRUE(list->empty());
}

// A thread outside the pool (a completion, say) holding the event lock holds up the delivery until
// it lets go.
TEST_F(RunningApp, EventLockHeldOutsideThePoolIsWaitedFor) {
    start();
    auto a = add(AutomataId('o', 1, 0));
    {
        boost::lock_guard<boost::recursive_mutex> busy(a->eventLock());
        list->sendMessage(testMessage(AutomataId('o', 1, 0), 1));
        // An empty queue shows that a worker has taken the message. Only from then on does the
        // missing delivery say something about the event lock rather than about a message nobody
        // had picked up.
        ASSERT_TRUE(waitFor([&] { return list->empty(); }));
        EXPECT_TRUE(a->messages().empty());
    }
    EXPECT_TRUE(a->delivered.wait());
    EXPECT_EQ(a->numbers(), std::vector<int>{1});
}

TEST_F(RunningApp, HandlerExceptionsAreLoggedAndTheWorkerGoesOn) {
    start(1);
    auto a = add(AutomataId('x', 1, 0), 3);
    a->onEvent = [](const boost::shared_ptr<Message>& m) {
        const int n = static_cast<TestMessage&>(*m).number;
        if (n == 1) throw std::runtime_error("plain");
        // enable_error_info() adds the boost::exception base that a standard exception lacks, so
        // that the errno can be attached to it.
        if (n == 2) throw boost::enable_error_info(std::logic_error("with info")) << boost::errinfo_errno(5);
    };
    // Forced lines appear whatever the module's mask says.
    LogSetting saved(true);
    Log::disableEnum(Log::AUTOMATLST, LogMask::all, __FILE__, __LINE__);
    ScopedCapture log;
    for (int n = 1; n <= 3; ++n) list->sendMessage(testMessage(AutomataId('x', 1, 0), n));
    // The latch needs all three messages, so this returns only if the single worker outlived both
    // exceptions.
    ASSERT_TRUE(a->delivered.wait());
    EXPECT_EQ(log->count("ec_automatalistworker_0 EXCEPTION a: " + a->toString()), 2u);
    EXPECT_EQ(log->count("ec_automatalistworker_0 EXCEPTION m: "), 2u);
    // One line for two exceptions: the plain runtime_error carries no attached boost information,
    // so the e: part appears for message 2 alone, while a: and m: appear for both.
    EXPECT_EQ(log->count("ec_automatalistworker_0 EXCEPTION e:"), 1u);
    EXPECT_EQ(a->numbers(), (std::vector<int>{1, 2, 3}));
}

// A message whose text form runs a hook: the timer channel's debug line writes it on the timer thread.
class HookedTextMessage : public Message {
public:
    explicit HookedTextMessage(const AutomataId& target) : Message(target, AutomataId()) {}
    // The hook runs on whichever thread asks for the text, and again if the text is asked for
    // again. It therefore has to tolerate a repeated call.
    std::string toString() const override {
        if (onText) onText();
        return Message::toString();
    }
    std::function<void()> onText;
};

// A message whose text form throws: the redirect's trace line runs outside any delivery.
class ThrowingTextMessage : public Message {
public:
    using Message::Message;
    std::string toString() const override { throw std::runtime_error("no text"); }
};

TEST_F(RunningApp, ExceptionOutsideADeliveryKeepsTheWorker) {
    start(1);
    auto sentinel = add(AutomataId('s', 1, 0), 100);
    // Trace has to be on for this module, since it is the redirect's trace line that asks the
    // message for its text and so sets off the exception.
    ScopedMask mask(Log::AUTOMATLST, LogMask::trace);
    ScopedCapture log;
    list->sendMessage(boost::shared_ptr<Message>(new ThrowingTextMessage(AutomataId('x', 9, 0), AutomataId())));
    // The pool has one worker, so the sentinel's replies can come only if that worker survived.
    drain(sentinel);
    EXPECT_TRUE(log->contains("ec_automatalistworker_0 EXCEPTION  Run-away exception in AutomataWorker"));
}

TEST_F(RunningApp, StopFromOwnWorkerIsRefused) {
    start();
    auto a = add(AutomataId('x', 1, 0));
    ScopedCapture log;
    // Runs on a pool thread, which stop() would have to join. The call has to return with
    // everything still running, as the checks below confirm.
    a->onEvent = [&](const boost::shared_ptr<Message>&) { app->stop(false); };
    list->sendMessage(testMessage(AutomataId('x', 1, 0), 1));
    ASSERT_TRUE(a->delivered.wait());
    EXPECT_TRUE(log->contains("refused"));
    EXPECT_FALSE(app->isStopped());
    EXPECT_TRUE(list->isRunning());
    // The same call from the test thread goes through: the earlier refusal must not leave a mark
    // that blocks a later stop.
    app->stop(false);
    EXPECT_TRUE(app->isStopped());
    EXPECT_FALSE(list->isRunning());
}

// The timer channel's thread would have to join itself.
TEST_F(RunningApp, StopFromTheTimerThreadIsRefused) {
    start();
    // Debug has to be on for the timer module, so that the channel writes the message's text, and
    // with it runs the hook, on its own thread.
    ScopedMask mask(Log::TIMER, LogMask::debug);
    ScopedCapture log;
    Latch ran;
    auto message = boost::shared_ptr<HookedTextMessage>(new HookedTextMessage(AutomataId('x', 9, 0)));
    message->onText = [this, &ran] {
        app->stop(false);
        ran.countDown();
    };
    // The target x:9:0 does not exist, which does not matter here: the hook runs when the timer
    // expires, before any delivery.
    ASSERT_TRUE(app->timerChannel()->registerTimedMessage(0, message));
    ASSERT_TRUE(ran.wait());
    EXPECT_TRUE(log->contains("API: Stop ec refused: called from an io thread of its TimerChannel"));
    EXPECT_FALSE(app->isStopped());
    app->stop(false);
    EXPECT_TRUE(app->isStopped());
    EXPECT_FALSE(log->contains("join_all failed"));
}

TEST_F(RunningApp, QueuedMessagesAtStopAreNotHandled) {
    start(1);
    auto a = add(AutomataId('x', 1, 0), 1);
    Latch release;
    a->onEvent = [&](const boost::shared_ptr<Message>&) { release.wait(); };
    for (int n = 0; n < 20; ++n) list->sendMessage(testMessage(AutomataId('x', 1, 0), n));
    ASSERT_TRUE(waitFor([&] { return !a->messages().empty(); }));
    // stop() waits for the worker held in the handler, so it needs a thread of its own; on the
    // test thread the latch below would not be reached.
    std::thread stopper([&] { app->stop(false); });
    // The queue has to be stopped before the handler is let go. Otherwise the worker could go on
    // through the remaining messages and the limit below would mean nothing.
    ASSERT_TRUE(waitFor([&] { return !list->isRunning(); }));
    release.countDown();
    stopper.join();
    // The busy worker handles at most the one message it receives after the queue stopped.
    EXPECT_LE(a->messages().size(), 2u);
}

TEST(AutomataListTest, ZeroWorkersCannotRun) {
    TestApplication app("zero", 0);
    // Having no workers is accepted by initialise() and is reported only when run() tries to start
    // them.
    int reason = -1;
    ASSERT_TRUE(app.initialise(reason));
    ScopedCapture log;
    EXPECT_FALSE(app.run());
    EXPECT_TRUE(log->contains("zero Can't create automata worker threads"));
    app.stop(false);
}

// The stopped queue never blocks again: workers started on it would only spin.
TEST(AutomataListTest, RunAfterStopIsRefused) {
    auto list = AutomataList::create("again");
    list->setName("again");
    list->initialise(2);
    ASSERT_TRUE(list->run());
    list->stop();
    ScopedCapture log;
    EXPECT_FALSE(list->run());
    EXPECT_FALSE(list->isRunning());
    EXPECT_TRUE(log->contains("again Can't run again after stop"));
}

// Eight workers and one automata with a backlog: the worker that runs it keeps it from turn to
// turn and wakes none of the others, which would only find nothing to do (or take the automata
// to another core).
TEST(AutomataListTest, ABacklogOfOneAutomataWakesNoOtherWorker) {
    auto list = AutomataList::create("turns");
    list->setName("turns");
    list->initialise(8);
    ASSERT_TRUE(list->run());
    constexpr int kMessages = 1000;
    const AutomataId id('t', 1, 0);
    // The list is used without an application here, hence the null pointer: messages go to the
    // list directly.
    boost::shared_ptr<RecordingAutomata> a(new RecordingAutomata(nullptr, id, kMessages));
    Latch release;
    std::vector<std::thread::id> workers;
    a->onEvent = [&](const boost::shared_ptr<Message>& m) {
        workers.push_back(std::this_thread::get_id());
        if (static_cast<TestMessage&>(*m).number == 0) release.wait();
    };
    list->insertAutomata(a);
    list->sendMessage(testMessage(id, 0));
    // Seven sleepers and one worker in the handler account for all eight. Without this wait a
    // worker still on its way to sleep could disturb the wake-up count.
    ASSERT_TRUE(waitFor([&] { return a->messages().size() == 1 && list->sleepingWorkers() == 7; }));
    for (int n = 1; n < kMessages; ++n) list->sendMessage(testMessage(id, n));
    // Read once the whole backlog is queued, so wake-ups caused by the sends themselves are not
    // counted. What remains to be compared is what happens after the release.
    const uint64_t wakeUps = list->workerWakeUps();
    release.countDown();
    ASSERT_TRUE(a->delivered.wait());
    EXPECT_EQ(list->workerWakeUps(), wakeUps);
    std::vector<int> expected(kMessages);
    for (int n = 0; n < kMessages; ++n) expected[n] = n;
    EXPECT_EQ(a->numbers(), expected);
    EXPECT_EQ(std::count(workers.begin(), workers.end(), workers.front()), kMessages);
    list->stop();
}

// After an idle spell the worker that ran last is woken, not whichever slept longest.
TEST(AutomataListTest, TheWorkerThatRanLastTakesTheNextMessage) {
    auto list = AutomataList::create("lifo");
    list->setName("lifo");
    list->initialise(8);
    ASSERT_TRUE(list->run());
    constexpr int kRounds = 20;
    const AutomataId id('l', 1, 0);
    boost::shared_ptr<RecordingAutomata> a(new RecordingAutomata(nullptr, id, kRounds));
    std::vector<std::thread::id> workers;
    a->onEvent = [&](const boost::shared_ptr<Message>&) { workers.push_back(std::this_thread::get_id()); };
    list->insertAutomata(a);
    for (int n = 0; n < kRounds; ++n) {
        // All eight must be asleep before the next send. A worker that was still awake could take
        // the message without being woken, and both the single thread and the count of 20 wake-ups
        // would be lost.
        ASSERT_TRUE(waitFor([&] { return list->sleepingWorkers() == 8; }));
        list->sendMessage(testMessage(id, n));
        ASSERT_TRUE(waitFor([&] { return a->messages().size() == static_cast<size_t>(n + 1); }));
    }
    ASSERT_TRUE(a->delivered.wait());
    EXPECT_EQ(std::count(workers.begin(), workers.end(), workers.front()), kRounds);
    EXPECT_EQ(list->workerWakeUps(), static_cast<uint64_t>(kRounds));
    list->stop();
}

TEST(AutomataListTest, LongQueueWarnsOnEveryThousandthPush) {
    auto list = AutomataList::create("long");
    ScopedCapture log;
    // No worker runs on this list, so nothing is taken out, and null messages will do because only
    // the length matters.
    for (int i = 0; i < 1000; ++i) list->sendMessage(boost::shared_ptr<Message>());
    EXPECT_FALSE(log->contains("mq_.size() is "));
    list->sendMessage(boost::shared_ptr<Message>());
    EXPECT_TRUE(log->contains("mq_.size() is 1001"));
    // These bring the length from 1001 to 2000 without a second warning; the next push makes it
    // 2001 and warns again. The distance between warnings is 1000 pushes, with the first at 1001.
    for (int i = 0; i < 999; ++i) list->sendMessage(boost::shared_ptr<Message>());
    EXPECT_EQ(log->count("mq_.size() is "), 1u);
    list->sendMessage(boost::shared_ptr<Message>());
    EXPECT_TRUE(log->contains("mq_.size() is 2001"));
    const Json::Value stats = list->dumpStatisticsAsJson();
    EXPECT_EQ(stats["automata"]["queued_messages"].asInt(), 2001);
}

TEST(ApplicationTest, LifecycleRefusals) {
    TestApplication app("");
    EXPECT_FALSE(app.run());
    int reason = -1;
    ASSERT_TRUE(app.initialise(reason));
    EXPECT_NE(ConcurrentQueueLookupPerfData("AutomataList"), nullptr);
    {
        ScopedCapture log;
        EXPECT_FALSE(app.initialise(reason));
        EXPECT_TRUE(log->contains("Application allready initialised"));
        // A null automata is logged and dropped, so the count checked below is still 1, the root
        // alone.
        app.addAutomata(boost::shared_ptr<Automata>());
        EXPECT_TRUE(log->contains("Trying to add null automata"));
    }
    EXPECT_EQ(app.automataList()->automataCount(), 1u);
    ScopedCapture log;
    app.stop(false);
    // A repeated stop is allowed. The log tells the two apart: the first finds stopped=0, the
    // second stopped=1.
    app.stop(true);
    EXPECT_TRUE(log->contains("API: Stop  stopped=0"));
    EXPECT_TRUE(log->contains("API: Stop  internal stopped=1"));
    EXPECT_FALSE(app.run());
    // After the stop an automata is no longer taken in, and the count stays at that of the root.
    app.addAutomata(boost::shared_ptr<Automata>(new RecordingAutomata(&app, AutomataId('x', 1, 0))));
    EXPECT_EQ(app.automataList()->automataCount(), 1u);
}

TEST(ApplicationTest, FailedHookReportsItsReason) {
    TestApplication app("broken");
    // Makes the application's own hook for the root automata fail, so initialise() returns false
    // and replaces the 0 in reason by 1000000.
    app.rootResult = false;
    int reason = 0;
    ScopedCapture log;
    EXPECT_FALSE(app.initialise(reason));
    EXPECT_EQ(reason, 1000000);
    EXPECT_TRUE(log->contains("Could not initialise root automata in broken"));
    EXPECT_FALSE(app.run());
    // A second attempt would build a second list beside the first (the leak check sees it).
    app.rootResult = true;
    EXPECT_FALSE(app.initialise(reason));
    EXPECT_TRUE(log->contains("Application allready initialised"));
    // Stopping is allowed after a failed initialise() as well.
    app.stop(false);
}

// Of two concurrent stops the second returns only once the first has stopped everything.
TEST(ApplicationTest, SecondConcurrentStopWaitsForTheFirst) {
    TestApplication app("twice");
    std::vector<std::string> journal;
    std::mutex journalMutex;
    app.extraChannels.push_back(boost::shared_ptr<Channel>(new JournalChannel("j", journal, journalMutex)));
    int reason = -1;
    ASSERT_TRUE(app.initialise(reason));
    ASSERT_TRUE(app.run());
    boost::shared_ptr<RecordingAutomata> slow(new RecordingAutomata(&app, AutomataId('s', 1, 0)));
    Latch closing;
    Latch release;
    // Holds the first stop in the middle of its work: the automata is being closed, and the
    // channels, which come later, are not closed yet.
    slow->onClose = [&] {
        closing.countDown();
        release.wait();
    };
    app.addAutomata(slow);
    std::thread first([&] { app.stop(false); });
    // The second stop may start only when the first is known to be under way, or it could become
    // the first itself.
    ASSERT_TRUE(closing.wait());
    auto second = std::async(std::launch::async, [&] {
        app.stop(false);
        std::lock_guard<std::mutex> lock(journalMutex);
        // Returns a copy of the journal as it stood when the second stop returned. Reading it
        // later on the test thread would also show entries made after that moment.
        return journal;
    });
    // A timeout is the wanted result: the second stop must still be waiting while the first is
    // held.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.countDown();
    first.join();
    const std::vector<std::string> seen = second.get();
    // Channels are closed after the automata, so this entry is missing if the second stop returned
    // while the first was still busy.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "j close"), seen.end());
}

// The last owner lets go inside a handler: the pool cannot be joined from there, yet every worker
// must end, with garbage collection running meanwhile.
TEST(ApplicationTest, ReleasedOnOneOfItsWorkersEndsItsPool) {
    auto holder = std::make_unique<TestApplication>("gone", 4);
    holder->collect = true;
    int reason = -1;
    ASSERT_TRUE(holder->initialise(reason));
    ASSERT_TRUE(holder->run());
    // A weak pointer, because a shared one kept by the test would hold the list alive and the
    // expiry awaited below would not come.
    const std::weak_ptr<AutomataList> list = holder->automataList();
    boost::shared_ptr<RecordingAutomata> a(new RecordingAutomata(holder.get(), AutomataId('r', 1, 0)));
    holder->addAutomata(a);
    // Two passes make sure that collection is really going on when the owner is released.
    ASSERT_TRUE(holder->root->waitForPasses(2));
    // Destroys the application on the worker that is running this handler.
    a->onEvent = [&holder](const boost::shared_ptr<Message>&) { holder.reset(); };
    // The shared pointer from lock() is temporary and ends with this statement, so the test does
    // not prolong the life of the list.
    list.lock()->sendMessage(testMessage(AutomataId('r', 1, 0), 1));
    ASSERT_TRUE(a->delivered.wait());
    // The list lives as long as one of its workers does.
    EXPECT_TRUE(waitFor([&] { return list.expired(); }));
    EXPECT_TRUE(a->closed.done());
    EXPECT_TRUE(a->isRemoved());
}

// Records close() of an automata into the channels' journal.
class JournalAutomata : public Automata {
public:
    // Keeps references to the journal and its mutex, so both have to outlive the automata. The
    // test declares them ahead of the application, which is destroyed first.
    JournalAutomata(Application* app, std::vector<std::string>& journal, std::mutex& mutex)
        : Automata(app, AutomataId('j', 1, 0)), journal_(journal), mutex_(mutex) {}
    void close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.push_back("automata close");
    }

private:
    std::vector<std::string>& journal_;
    std::mutex& mutex_;
};

TEST(ApplicationTest, StartAndStopOrder) {
    std::vector<std::string> journal;
    std::mutex mutex;
    TestApplication app("order");
    auto first = boost::shared_ptr<Channel>(new JournalChannel("first", journal, mutex));
    auto second = boost::shared_ptr<Channel>(new JournalChannel("second", journal, mutex));
    // The first channel is listed twice on purpose, to show that it is still run, stopped and
    // closed once.
    app.extraChannels = {first, second, first};
    int reason = -1;
    ASSERT_TRUE(app.initialise(reason));
    app.addAutomata(boost::shared_ptr<Automata>(new JournalAutomata(&app, journal, mutex)));
    ASSERT_TRUE(app.run());
    app.stop(false);
    std::lock_guard<std::mutex> lock(mutex);
    // initialise by the hook (the repeated channel twice, it is added once), run once per channel.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "first run"), 1);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "second run"), 1);
    const auto closed = std::find(journal.begin(), journal.end(), "automata close");
    ASSERT_NE(closed, journal.end());
    // Everything recorded after the automata was closed. Two channels with a stop and a close each
    // make the four entries checked next.
    std::vector<std::string> afterClose(closed + 1, journal.end());
    ASSERT_EQ(afterClose.size(), 4u);
    // Every channel is stopped and then closed, after the automata were closed.
    for (size_t i = 0; i < afterClose.size(); i += 2) {
        const std::string name = afterClose[i].substr(0, afterClose[i].find(' '));
        EXPECT_EQ(afterClose[i], name + " stop");
        EXPECT_EQ(afterClose[i + 1], name + " close");
    }
}

TEST(ApplicationTest, ChannelThatFailsToRunFailsTheApplication) {
    std::vector<std::string> journal;
    std::mutex mutex;
    TestApplication app("norun");
    // The last argument makes this channel's run() fail.
    app.extraChannels = {boost::shared_ptr<Channel>(new JournalChannel("bad", journal, mutex, false))};
    int reason = -1;
    ASSERT_TRUE(app.initialise(reason));
    EXPECT_FALSE(app.run());
    // A failed run() must not leave the workers going without their channels.
    EXPECT_FALSE(app.automataList()->isRunning());
    app.stop(false);
}

// Garbage collection driven by hand on an application whose workers do not run.
class CollectionStages : public ::testing::Test {
protected:
    void SetUp() override {
        int reason = -1;
        ASSERT_TRUE(app.initialise(reason));
        list = app.automataList();
        idle.reset(new RecordingAutomata(&app, AutomataId('x', 1, 0)));
        // A negative limit makes this automata due on the first pass, while fresh keeps the
        // default of 30000 and serves as the one that must survive.
        idle->setMaxIdleTime(-1);
        fresh.reset(new RecordingAutomata(&app, AutomataId('x', 2, 0)));
        app.addAutomata(idle);
        app.addAutomata(fresh);
    }
    void TearDown() override { app.stop(false); }

    TestApplication app{"gc"};
    std::shared_ptr<AutomataList> list;
    boost::shared_ptr<RecordingAutomata> idle;
    boost::shared_ptr<RecordingAutomata> fresh;
};

TEST_F(CollectionStages, IdleAutomataIsClosedThenHeldThenDeleted) {
    // Deletion takes three passes. The first closes the automata and takes it out of the registry,
    // the second moves it from the closed ones to those pending deletion, and the third marks it
    // removed and lets it go.
    list->cleanup(telvo::TelvoTimer());
    EXPECT_TRUE(idle->closed.done());
    EXPECT_FALSE(list->findAutomata(idle->getAutomataId()));
    EXPECT_EQ(list->closedCount(), 1u);
    EXPECT_FALSE(idle->isRemoved());

    list->cleanup(telvo::TelvoTimer());
    EXPECT_EQ(list->closedCount(), 0u);
    EXPECT_EQ(list->pendingDeleteCount(), 1u);
    EXPECT_FALSE(idle->isRemoved());

    list->cleanup(telvo::TelvoTimer());
    EXPECT_EQ(list->pendingDeleteCount(), 0u);
    EXPECT_TRUE(idle->isRemoved());
    EXPECT_EQ(list->deletedAutomatas(), 1u);
    EXPECT_EQ(list->closedAutomatas(), 1u);
    EXPECT_FALSE(fresh->closed.done());
    EXPECT_TRUE(list->findAutomata(fresh->getAutomataId()));
    EXPECT_TRUE(list->findAutomata(AutomataId('C', 0, 0)));
}

TEST_F(CollectionStages, BusyAutomataStaysPendingUntilFree) {
    // Two passes bring the idle automata to the pending stage, so the next one is the pass that
    // would delete it.
    list->cleanup(telvo::TelvoTimer());
    list->cleanup(telvo::TelvoTimer());
    ScopedMask mask(Log::AUTOMATLST, LogMask::trace);
    ScopedCapture log;
    std::thread holder;
    Latch held, release;
    // The lock has to be held by another thread: it is recursive, so cleanup() on the test thread
    // would get it even if the test held it.
    holder = std::thread([&] {
        boost::lock_guard<boost::recursive_mutex> busy(idle->eventLock());
        held.countDown();
        release.wait();
    });
    ASSERT_TRUE(held.wait());
    // The pass finds the event lock taken, logs it and returns without waiting. The automata stays
    // pending and is tried again on the next pass.
    list->cleanup(telvo::TelvoTimer());
    EXPECT_TRUE(log->contains("Cannot delete AutomataId(x:1:0)"));
    EXPECT_EQ(list->pendingDeleteCount(), 1u);
    release.countDown();
    holder.join();
    list->cleanup(telvo::TelvoTimer());
    EXPECT_EQ(list->pendingDeleteCount(), 0u);
    EXPECT_TRUE(idle->isRemoved());
}

TEST_F(CollectionStages, ForcedDeletionMarksTheAutomataRemoved) {
    ScopedMask mask(Log::AUTOMATLST, LogMask::trace);
    ScopedCapture log;
    Latch held, release;
    std::thread holder([&] {
        boost::lock_guard<boost::recursive_mutex> busy(fresh->eventLock());
        held.countDown();
        release.wait();
    });
    ASSERT_TRUE(held.wait());
    // Returns while the event lock is still held elsewhere, since the holder is released only
    // afterwards. Unlike a collection pass, this does not leave a busy automata for later.
    list->deleteList();
    release.countDown();
    holder.join();
    EXPECT_TRUE(log->contains("gc force delete automata: AutomataId(x:2:0)"));
    EXPECT_TRUE(fresh->isRemoved());
    // A late completion holding the automata reaches no list any more.
    while (!list->empty()) {
        boost::shared_ptr<Message> m;
        list->pop(m);
    }
    fresh->sendMessage(testMessage(AutomataId('x', 2, 0), 1));
    EXPECT_TRUE(list->empty());
}

TEST(GarbageCollectionTest, RootCollectsIdleAutomataOnItsInterval) {
    TestApplication app("collector");
    app.collect = true;
    int reason = -1;
    ASSERT_TRUE(app.initialise(reason));
    EXPECT_EQ(app.root->collectionInterval(), 20);
    ASSERT_TRUE(app.run());
    Latch destroyed;
    {
        boost::shared_ptr<RecordingAutomata> shortLived(new RecordingAutomata(&app, AutomataId('x', 1, 0)));
        shortLived->setMaxIdleTime(1);
        shortLived->destroyed = &destroyed;
        app.addAutomata(shortLived);
    }
    EXPECT_TRUE(destroyed.wait());
    // Closing, holding and deleting take one pass each, so the automata cannot be gone before the
    // third.
    EXPECT_GE(app.root->passes(), 3);
    EXPECT_TRUE(app.automataList()->findAutomata(AutomataId('C', 0, 0)));
    app.stop(false);
    const int passes = app.root->passes();
    auto timers = app.timerChannel();
    ASSERT_TRUE(timers);
    EXPECT_TRUE(timers->isStopped());
    EXPECT_EQ(timers->pendingCount(), 0u);
    // The timers are stopped and none is pending, so no further pass can have been started since
    // the count was taken.
    EXPECT_EQ(app.root->passes(), passes);
}

TEST(GarbageCollectionTest, SecondStartSchedulesNothing) {
    TestApplication app("once");
    app.collect = true;
    int reason = -1;
    ASSERT_TRUE(app.initialise(reason));
    // Collection was already started by initialise(), as collect is set. This second start must
    // not add a timer, or passes would come twice as often.
    app.root->initGarbageCollection();
    auto timers = app.timerChannel();
    EXPECT_EQ(timers->pendingCount(), 1u);
    auto list = app.automataList();
    ASSERT_TRUE(waitFor([&] { return timers->pendingCount() == 0; }));
    boost::shared_ptr<Message> collect;
    // The application does not run, so the expired timer's message stays in the queue and can be
    // taken out here. The list being empty afterwards shows there was just one.
    ASSERT_TRUE(list->pop(collect));
    EXPECT_TRUE(dynamic_cast<GarbageCollectMessage*>(collect.get()));
    EXPECT_TRUE(list->empty());
    app.stop(false);
}

TEST_F(RunningApp, CollectMessageForAnOrdinaryAutomataGoesToItsEvent) {
    start();
    auto a = add(AutomataId('x', 1, 0));
    // A collect message is routed like any other. An automata that is not the root sees it in
    // event() instead of having it swallowed on the way.
    list->sendMessage(boost::shared_ptr<Message>(new GarbageCollectMessage(AutomataId('x', 1, 0), AutomataId())));
    ASSERT_TRUE(a->delivered.wait());
    EXPECT_TRUE(dynamic_cast<GarbageCollectMessage*>(a->messages().at(0).get()));
}

// Works on a bare running list with one target automata, without an application, so the channel's
// own behaviour can be seen.
class TimerChannelTest : public ::testing::Test {
protected:
    void SetUp() override { timers.reset(new TimerChannel(list, 1)); }
    void TearDown() override {
        if (timers) timers->stop();
    }
    boost::shared_ptr<Message> message(int n) { return testMessage(AutomataId('t', 1, 0), n); }
    bool received(int n) {
        auto numbers = target->numbers();
        return std::find(numbers.begin(), numbers.end(), n) != numbers.end();
    }

    // Has to stay ahead of the members below: list and target are references into it, and the
    // channel, declared last, is destroyed before the list it sends to.
    RunningList running{"timers", AutomataId('t', 1, 0)};
    std::shared_ptr<AutomataList>& list = running.list;
    boost::shared_ptr<RecordingAutomata>& target = running.target;
    boost::shared_ptr<TimerChannel> timers;
};

TEST_F(TimerChannelTest, DelaysOfZeroOrLessAndDroppedHandlesDeliver) {
    EXPECT_EQ(timers->getName(), "TimerChannel");
    int reason = -1;
    EXPECT_TRUE(timers->initialise(reason));
    EXPECT_EQ(reason, 0);
    EXPECT_TRUE(timers->run());
    EXPECT_TRUE(timers->registerTimedMessage(0, message(1)));
    EXPECT_TRUE(timers->registerTimedMessage(-5, message(2)));
    // The returned handle is thrown away at once. The message must still arrive, so a pending
    // timer may not depend on its caller keeping the handle.
    timers->registerTimedMessage(3, message(3));
    ASSERT_TRUE(waitFor([&] { return received(1) && received(2) && received(3); }));
    EXPECT_EQ(timers->pendingCount(), 0u);
}

TEST_F(TimerChannelTest, CancelBeforeExpiryDeliversNothing) {
    auto cancelled = timers->registerTimedMessage(20, message(1));
    auto later = timers->registerTimedMessage(60, message(2));
    EXPECT_EQ(timers->cancel(cancelled), 1u);
    EXPECT_EQ(timers->cancel(cancelled), 0u);
    // The second message is due later than the cancelled one. Once it has arrived, the first would
    // have arrived too, so no fixed sleep is needed to show that it is missing.
    ASSERT_TRUE(waitFor([&] { return received(2); }));
    EXPECT_FALSE(received(1));
    // After delivery there is nothing left to cancel, which is reported as 0 just like a repeated
    // cancel.
    EXPECT_EQ(timers->cancel(later), 0u);
}

TEST_F(TimerChannelTest, HugeDelayDoesNotOverflow) {
    // If adding the largest int to the current time wrapped round, the expiry would lie in the
    // past and the message would go out at once. The timer still being armed and pending shows
    // that it did not.
    auto far = timers->registerTimedMessage(INT_MAX, message(1));
    ASSERT_TRUE(far);
    EXPECT_TRUE(far->armed());
    EXPECT_EQ(timers->pendingCount(), 1u);
    EXPECT_EQ(timers->cancel(far), 1u);
}

TEST_F(TimerChannelTest, StopDeliversNoPendingTimerAndRefusesNewOnes) {
    for (int n = 0; n < 10; ++n) timers->registerTimedMessage(5000, message(n));
    EXPECT_EQ(timers->pendingCount(), 10u);
    timers->stop();
    // A stopped channel answers with an empty handle, even for a delay of zero that could have
    // been served at once.
    EXPECT_FALSE(timers->registerTimedMessage(0, message(99)));
    EXPECT_TRUE(list->empty());
    EXPECT_TRUE(target->messages().empty());
}

TEST_F(TimerChannelTest, CloseAloneCancelsPendingTimers) {
    timers->registerTimedMessage(3000, message(1));
    const auto before = std::chrono::steady_clock::now();
    // Called without stop() before it. It must cancel the pending timer rather than sit out its
    // delay of 3000, hence the limit of one second.
    timers->close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(timers->pendingCount(), 0u);
    EXPECT_TRUE(target->messages().empty());
}

// The owner lets go of the channel while one of its expiry handlers runs: the channel then goes
// on its own timer thread, which can neither join itself nor destroy the loop it runs.
TEST_F(TimerChannelTest, ReleasedInsideItsOwnExpiryHandler) {
    // Debug on the timer module makes the channel write the message's text, which runs the hook;
    // info on the other module lets the io service's own lines through, which the test waits for.
    ScopedMask mask(Log::TIMER, LogMask::debug);
    ScopedMask appMask(Log::APP, LogMask::info);
    ScopedCapture log;
    // A second channel beside the one of the fixture, so that this variable is its owner and
    // TearDown() has nothing to do with it.
    boost::shared_ptr<TimerChannel> owner(new TimerChannel(list, 1));
    const boost::weak_ptr<TimerChannel> watched = owner;
    auto message = boost::shared_ptr<HookedTextMessage>(new HookedTextMessage(AutomataId('t', 1, 0)));
    message->onText = [&owner] { owner.reset(); };
    // The test thread does not touch the owner again: the timer thread releases it.
    ASSERT_TRUE(owner->registerTimedMessage(1, message));
    EXPECT_TRUE(waitFor([&] { return watched.expired(); }));
    EXPECT_TRUE(waitFor([&] {
        return log->contains("IO service [TimerChannel io service] released on one of its own threads");
    }));
    // The loop is stopped from another thread after the channel has gone, so the line can appear
    // later than the expiry and has to be waited for.
    EXPECT_TRUE(waitFor([&] { return log->contains(" stopped, stopped 1 IO thread(s) [TimerChannel io service]"); }));
    EXPECT_FALSE(log->contains("join_all failed"));
}

// The rule behind the channels' releases, on a bare service.
TEST(TelvoIoServiceTest, ReleasedInsideItsOwnHandlerIsStoppedFromAnotherThread) {
    ScopedMask mask(Log::APP, LogMask::info);
    ScopedCapture log;
    auto service = TelvoIoService::createStarted("selfrelease", 2);
    const std::weak_ptr<TelvoIoService> watched = service;
    // Taken before the service is moved into the handler, since the variable is empty from then
    // on. The pointer in the handler is then the last owner, and resetting it releases the service
    // on its own thread.
    auto& io = service->getIoService();
    // The handler lets go only once this thread is done with the loop.
    std::promise<void> posted;
    std::shared_future<void> done = posted.get_future().share();
    boost::asio::post(io, [owner = std::move(service), done]() mutable {
        done.wait();
        owner.reset();
    });
    posted.set_value();
    EXPECT_TRUE(waitFor([&] { return watched.expired(); }));
    EXPECT_TRUE(waitFor([&] { return log->contains(" stopped, stopped 2 IO thread(s) [selfrelease]"); }));
    EXPECT_TRUE(log->contains("IO service [selfrelease] released on one of its own threads"));
    EXPECT_FALSE(log->contains("join_all failed"));
}

TEST_F(TimerChannelTest, UnexpectedTimerErrorStillDelivers) {
    auto handle = timers->registerTimedMessage(5000, message(1));
    ScopedCapture log;
    // Calls the channel's expiry step directly with an error a timer does not normally report. The
    // delay of 5000 keeps the real timer out of the way, so message 2 can come only from this
    // call.
    timers->sendMessage(boost::asio::error::make_error_code(boost::asio::error::timed_out), message(2), handle);
    EXPECT_TRUE(log->contains("Very strange - boost timer returned an error: system:110"));
    ASSERT_TRUE(waitFor([&] { return received(2); }));
    // The handle passed in is no longer counted as pending, although its timer has not expired:
    // the expiry step removes it on an error too.
    EXPECT_EQ(timers->pendingCount(), 0u);
    timers->cancel(handle);
}

}  // namespace
}  // namespace telvo::test
