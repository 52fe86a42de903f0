/*
 * Checks the client's tunnel proxy without a network: the command line that opens a tunnel, the
 * pool that shares one connection per device, the error answers for a local client, and the
 * shutdown of the worker manager. The pool tests run real threads against a scripted factory,
 * whose state the test shares with every factory the pool creates; through it a test sets the
 * length and the outcome of a connect and reads the counters. The error tests record the bytes
 * written to a simulated client. Where timing matters, a test first waits until a connect is
 * running and then cancels or clears.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/client/impl/proxy/error_handling_strategy.h"
#include "app/client/impl/proxy/http_error_document_factory.h"
#include "app/client/impl/proxy/local_proxy_worker.h"
#include "app/client/impl/proxy/local_proxy_worker_manager.h"
#include "app/client/impl/proxy/utelvo_tunnel_manager.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/connection_factory.h"
#include "app/client/impl/proxy/tunnel_events.h"
#include "base/event.h"
#include "unit/pages/pages_fixture.h"

namespace telvo {
namespace {

// ---- the tunnel command line ----

TEST(TunnelCommandLine, FieldsAppearOnlyWhenGiven) {
    // An empty host and port 0 both mean "not given", and the field is then left out. The line
    // ends with a single newline, also when neither is present.
    struct Case {
        std::string host;
        int port;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"", 0, "tunnel version=0 type=tcp\n"},
        {"", 80, "tunnel version=0 type=tcp port=80\n"},
        {"127.0.0.1", 0, "tunnel version=0 type=tcp host=127.0.0.1\n"},
        {"db.internal", 5432, "tunnel version=0 type=tcp host=db.internal port=5432\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.line, LocalProxyWorker::commandLine(c.host, c.port)) << c.host;
}

// The command is one line of fields separated by spaces, so a space or a control character in the
// host would change its meaning: "a\nport=1" would end the line after "a" and begin another. Ports
// run from 0, which stands for "not given", to 65535.
TEST(TunnelCommandLine, HostsAndPortsThatWouldBreakTheLineAreRefused) {
    struct Case {
        std::string host;
        int port;
        bool valid;
    };
    // The host with a zero byte is built with an explicit length of 3. Made from the literal alone
    // it would end at that byte and be the valid host "a".
    const std::vector<Case> cases = {
        {"10.0.0.1", 22, true},   {"", 0, true},          {"h", 65535, true},
        {"h", -1, false},         {"h", 65536, false},    {"h", 70000, false},
        {"a b", 22, false},       {"a\nport=1", 22, false}, {"a\r", 22, false},
        {"a\tb", 22, false},      {std::string("a\0b", 3), 22, false}, {"a\x7f", 22, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, LocalProxyWorker::validRemoteEndpoint(c.host, c.port)) << c.host << ":" << c.port;
    }
}

// ---- the tunnel connection pool ----

class FakeLink : public UTelvoLink {
public:
    explicit FakeLink(bool micro) : micro_(micro) {}
    void close() override { open_ = false; }
    bool isOpen() override { return open_; }
    bool isOtherPeerMicroDevice() override { return micro_; }
    std::string customUrl() override { return {}; }
    void setCustomUrl(const std::string&) override {}
    std::string microVersion() override { return {}; }
    void setMicroVersion(const std::string&) override {}
    std::shared_ptr<UTelvoFraming> framing() override { return nullptr; }

    std::atomic<bool> open_{true};
    const bool micro_;
};

// A connection as the factory makes it: only the micro-device flag matters to the pool.
class FakeConnection : public AbstractConnection {
public:
    explicit FakeConnection(bool micro) : micro_(micro) {}
    int getReceiveStatus(int) override { return CS_WOULD_BLOCK; }
    // Reports success with zero bytes, so received is defined even though nothing is delivered.
    int receive(char*, unsigned, unsigned& received, uint16_t*, std::ostream*) override {
        received = 0;
        return CS_OK;
    }
    int send(const char*, int length, uint16_t*) override { return length; }
    bool forceClose() override { return true; }
    bool closeRead() override { return true; }
    bool closeWrite() override { return true; }
    // Stays false even after forceClose. When a test closes a link and the pool drops it, the pool
    // must therefore have learned that from the link.
    bool isClosed() override { return false; }
    bool isWriteable() override { return true; }
    bool isOtherPeerMicroDevice() override { return micro_; }
    bool sendAndReceive(char*, unsigned, unsigned, unsigned&, unsigned, unsigned, int&, int&) override { return false; }

private:
    const bool micro_;
};

// Counts connects; each takes `delay` unless aborted; fails with `failWith` when set.
class ScriptedFactory : public ConnectionFactory {
public:
    // Lives apart from the factory because the pool creates the factories itself and a test has no
    // hold on them. The counters are atomic so that a test can poll them during a connect; the
    // mutex and the condition variable serve the wait that an abort cuts short.
    struct Script {
        std::mutex mutex;
        std::condition_variable changed;
        std::atomic<int> connects{0};
        std::atomic<int> running{0};
        // The highest number of connects that ran at one moment, which tells parallel connects
        // from ones that followed each other.
        std::atomic<int> maxRunning{0};
        // Stays set once an abort has happened. A later connect with the same script would end at
        // once unless the test resets it.
        bool aborted = false;
        bool micro = true;
        int failWith = 0;
        std::chrono::milliseconds delay{0};
    };
    explicit ScriptedFactory(std::shared_ptr<Script> s) : script_(std::move(s)) {}
    // Simulates one connect: it counts itself, waits for the delay or an abort, and then reports
    // an abort, the scripted failure or a new connection, in that order of precedence.
    bool createConnectionToHost(std::shared_ptr<AbstractConnection>& connection, const std::string&,
                                int& eventCode) override {
        ++script_->connects;
        const int now = ++script_->running;
        int seen = script_->maxRunning.load();
        // Raises the maximum without a lock. If another thread changed it in between, the exchange
        // fails and loads the current value into seen, and the loop compares again. For example,
        // with now at 1 while another thread has stored 2, the loop ends and the 2 stays.
        while (now > seen && !script_->maxRunning.compare_exchange_weak(seen, now)) {
        }
        std::unique_lock<std::mutex> lock(script_->mutex);
        // Returns the value of the predicate: true if an abort was seen, false once the delay has
        // passed. The wait gives up the mutex, which lets the abort come in. With a delay of zero
        // the flag is still looked at, so an abort set earlier counts.
        const bool aborted = script_->changed.wait_for(lock, script_->delay, [&] { return script_->aborted; });
        // Lowered before any of the returns, so tests can take zero as the end of the connect,
        // however it came out.
        --script_->running;
        if (aborted) {
            eventCode = Event::CONNECT_ABORTED;
            return false;
        }
        if (script_->failWith != 0) {
            eventCode = script_->failWith;
            return false;
        }
        connection = std::make_shared<FakeConnection>(script_->micro);
        return true;
    }
    bool abortPendingConnectionRequests() override {
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            // Set under the mutex. Otherwise the change could fall between the waiting thread's
            // look at the flag and its going to sleep, and the wake-up would be lost until the
            // delay ran out.
            script_->aborted = true;
        }
        script_->changed.notify_all();
        return true;
    }

private:
    std::shared_ptr<Script> script_;
};

// The pool hands a session on to the factory maker, and the one in these tests ignores it, so an
// object that does nothing is enough.
class NoSession : public SessionInterface {
public:
    void close() override {}
};

// Bundles a pool with its script. The member initialisers run before the constructor's body, so
// script already exists when the body uses it, although it is declared further down.
struct Pool {
    explicit Pool(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        script->delay = delay;
        // The maker copies the shared pointer, and so does each factory, so the script stays valid
        // for a connect thread that is still running while this struct is taken down.
        pool = std::make_shared<UTelvoTunnelManager>(
            [s = script](const std::shared_ptr<SessionInterface>&) { return std::make_shared<ScriptedFactory>(s); });
    }
    std::shared_ptr<ScriptedFactory::Script> script = std::make_shared<ScriptedFactory::Script>();
    std::shared_ptr<UTelvoTunnelManager> pool;
    std::shared_ptr<SessionInterface> session = std::make_shared<NoSession>();
};

// The 200 ms give the second thread time to arrive while the first connect is still running.
// Should it come later, it finds the finished connection in the pool, so the expected count of one
// does not depend on timing.
TEST(TunnelPool, TwoRequestsForOneHostMakeOneConnectAndShareIt) {
    Pool p(std::chrono::milliseconds(200));
    std::shared_ptr<UTelvoLink> a, b;
    int ea = 0, eb = 0;
    std::thread first([&] { a = p.pool->getOrCreateConnection("dev", p.session, ea); });
    std::thread second([&] { b = p.pool->getOrCreateConnection("dev", p.session, eb); });
    first.join();
    second.join();
    // Without this check, two failed requests would compare equal as null pointers.
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(1, p.script->connects.load());
}

TEST(TunnelPool, DifferentHostsConnectInParallelAndLetterCaseCounts) {
    Pool p(std::chrono::milliseconds(300));
    std::shared_ptr<UTelvoLink> a, b;
    int e = 0, f = 0;
    std::thread first([&] { a = p.pool->getOrCreateConnection("dev", p.session, e); });
    std::thread second([&] { b = p.pool->getOrCreateConnection("DEV", p.session, f); });
    first.join();
    second.join();
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    // Had the second connect waited for the first, the maximum would have stayed at 1. Two also
    // shows that "dev" and "DEV" are separate entries, as one shared entry would have made a
    // single connect.
    EXPECT_EQ(2, p.script->maxRunning.load());
}

TEST(TunnelPool, AClosedConnectionIsDroppedAndTheNextRequestConnectsAnew) {
    Pool p;
    int e = 0;
    const auto first = p.pool->getOrCreateConnection("dev", p.session, e);
    ASSERT_NE(nullptr, first);
    // getConnection looks up what is there and starts no connect, which is why it can be used
    // below to show that the entry has gone.
    EXPECT_EQ(first, p.pool->getConnection("dev"));
    first->close();
    EXPECT_EQ(nullptr, p.pool->getConnection("dev"));
    int kind = 0;
    EXPECT_FALSE(p.pool->connectionKind("dev", kind));
    const auto second = p.pool->getOrCreateConnection("dev", p.session, e);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    // Exactly two: the lookups in between and the request for the connection's kind did not
    // connect.
    EXPECT_EQ(2, p.script->connects.load());
}

// Two ways to end without a link. A failed connect passes the factory's own code on to the caller.
// A connect that succeeds but reaches a peer that is no micro device is turned down by the pool,
// which supplies the code itself.
TEST(TunnelPool, FailuresAndPeersThatAreNoMicroDeviceLeaveNoEntryAndADefinedCode) {
    Pool p;
    p.script->failWith = Event::CONNECT_TIMEOUT;
    int e = 0;
    EXPECT_EQ(nullptr, p.pool->getOrCreateConnection("dev", p.session, e));
    EXPECT_EQ(Event::CONNECT_TIMEOUT, e);
    EXPECT_EQ(nullptr, p.pool->getConnection("dev"));

    p.script->failWith = 0;
    p.script->micro = false;
    // Cleared so that the code checked next cannot be the one left over from the first request.
    e = 0;
    EXPECT_EQ(nullptr, p.pool->getOrCreateConnection("dev", p.session, e));
    EXPECT_EQ(tunnel_event::UNSUPPORTED_OBJECT_TYPE, e);
    EXPECT_EQ(nullptr, p.pool->getConnection("dev"));
}

// A request's answer, waited for with a deadline.
struct Answer {
    std::mutex mutex;
    std::condition_variable given;
    // Tells "not answered yet" from "answered with no connection", which both leave the pointer
    // null. It would also show a second answer.
    int calls = 0;
    std::shared_ptr<UTelvoLink> connection;
    int error = 0;
    // The callback keeps a pointer to this object, so an Answer has to stay alive until its
    // request has been answered or cancelled.
    UTelvoTunnelManager::Ready ready() {
        return [this](const std::shared_ptr<UTelvoLink>& c, int e) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++calls;
                connection = c;
                error = e;
            }
            given.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate makes an answer that came before the wait count at once. The result is
        // false if the limit passes without one.
        return given.wait_for(lock, limit, [&] { return calls > 0; });
    }
};

// Polls every 5 ms, for states such as the atomic counters that have no signal to wait on. The
// condition is tested before the clock, so one that already holds gives true even with a limit of
// zero.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(TunnelPool, CancellingOneWaitLeavesTheConnectToTheOthers) {
    // A tunnel that closes ends its own wait; a stream open waiting for the same device goes on.
    Pool p(std::chrono::milliseconds(300));
    Answer leaving, staying;
    const auto first = p.pool->requestConnection("dev", p.session, leaving.ready());
    const auto second = p.pool->requestConnection("dev", p.session, staying.ready());
    // The cancel has to meet a connect in progress. Cancelled before that, the test would not show
    // that a running connect goes on for the waiter who stays.
    ASSERT_TRUE(waitUntil([&] { return p.script->running.load() == 1; }, std::chrono::seconds(10)));
    first->cancel();
    ASSERT_TRUE(staying.wait(std::chrono::seconds(20)));
    EXPECT_NE(nullptr, staying.connection) << "error " << staying.error;
    EXPECT_FALSE(p.script->aborted);
    // The remaining waiter got the original connect; it was not stopped and started again on its
    // behalf.
    EXPECT_EQ(1, p.script->connects.load());
    // The one that left is never answered, not even once the connect has ended.
    EXPECT_EQ(0, leaving.calls);
    // A second cancel, now after the connect has ended, must have no effect.
    first->cancel();
    EXPECT_EQ(0, leaving.calls);
}

TEST(TunnelPool, AConnectNobodyWaitsForIsAbortedAndALaterRequestConnectsAnew) {
    // The connect would take 30 seconds if left alone. Ending within the 10 seconds checked below
    // is therefore possible only through the abort.
    Pool p(std::chrono::seconds(30));
    Answer gone;
    const auto start = std::chrono::steady_clock::now();
    const auto request = p.pool->requestConnection("dev", p.session, gone.ready());
    ASSERT_TRUE(waitUntil([&] { return p.script->running.load() == 1; }, std::chrono::seconds(10)));
    // This was the only waiter, so in contrast to the test above its leaving stops the connect
    // itself.
    request->cancel();
    EXPECT_TRUE(waitUntil([&] { return p.script->running.load() == 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(p.script->aborted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(0, gone.calls);

    {
        // The script is shared with the factories made later, so the old abort would end the next
        // connect as well. The lock is the one under which a connect reads these two values.
        std::lock_guard<std::mutex> lock(p.script->mutex);
        p.script->aborted = false;
        p.script->delay = std::chrono::milliseconds(0);
    }
    int e = 0;
    EXPECT_NE(nullptr, p.pool->getOrCreateConnection("dev", p.session, e)) << e;
}

TEST(TunnelPool, APooledConnectionIsHandedOutAtOnceOnTheCallersThread) {
    Pool p;
    int e = 0;
    const auto made = p.pool->getOrCreateConnection("dev", p.session, e);
    ASSERT_NE(nullptr, made);
    std::thread::id answeredOn;
    std::shared_ptr<UTelvoLink> got;
    // The callback writes to local variables without a lock. That works because the answer comes
    // on this thread, before requestConnection returns.
    p.pool->requestConnection("dev", p.session, [&](const std::shared_ptr<UTelvoLink>& c, int) {
        answeredOn = std::this_thread::get_id();
        got = c;
    });
    // Also fails if no answer came: a default thread id equals that of no running thread.
    EXPECT_EQ(std::this_thread::get_id(), answeredOn);
    EXPECT_EQ(made, got);
    EXPECT_EQ(1, p.script->connects.load());
}

TEST(TunnelPool, ClosingTheSessionEndsTheConnectsAndAnswersTheirCallers) {
    Pool p(std::chrono::seconds(30));
    Answer waiting;
    p.pool->requestConnection("dev", p.session, waiting.ready());
    ASSERT_TRUE(waitUntil([&] { return p.script->running.load() == 1; }, std::chrono::seconds(10)));
    const auto start = std::chrono::steady_clock::now();
    // Called while the 30-second connect is running, so it has to abort it and pass the outcome to
    // the waiting caller instead of dropping the request silently. This differs from a cancel,
    // after which the caller hears nothing.
    p.pool->clear();
    // clear() returns once the connect's thread has ended, its caller answered.
    EXPECT_EQ(1, waiting.calls);
    EXPECT_EQ(nullptr, waiting.connection);
    EXPECT_EQ(Event::CONNECT_ABORTED, waiting.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---- error strategies and the HTTP error document ----

// A client connection whose request and the bytes written to it are recorded.
class RecordingConnection : public FakeConnection {
public:
    explicit RecordingConnection(std::string request) : FakeConnection(true), request_(std::move(request)) {}
    // Reports data for as long as part of the request is unread, then changes to "would block", as
    // an open socket does whose peer has sent nothing more.
    int getReceiveStatus(int) override { return request_.size() > taken_ ? CS_OK : CS_WOULD_BLOCK; }
    int receive(char* buffer, unsigned size, unsigned& received, uint16_t*, std::ostream*) override {
        // Hands out the smaller of the buffer size and what is left. For a request of 6000 bytes
        // and a buffer of 4000, the calls would give 4000, then 2000, then 0.
        received = static_cast<unsigned>(std::min<size_t>(size, request_.size() - taken_));
        std::copy(request_.begin() + static_cast<long>(taken_), request_.begin() + static_cast<long>(taken_ + received),
                  buffer);
        taken_ += received;
        return CS_OK;
    }
    int send(const char* data, int length, uint16_t*) override {
        written.append(data, static_cast<size_t>(length));
        return length;
    }
    // Notes the call and then does what the base class does, so code under test sees the usual
    // behaviour.
    bool close() override {
        closed = true;
        return AbstractConnection::close();
    }

    std::string request_;
    size_t taken_ = 0;
    std::string written;
    bool closed = false;
};

// The page is rendered from the skin, as the pages of URLs are: a configuration and the default
// skin in a temporary home.
class HttpErrorDocument : public pagestest::PagesFixture {};

TEST_F(HttpErrorDocument, TheResponseIsCompleteAndItsLengthIsRight) {
    const std::string response = HttpErrorDocumentFactory::createHttpErrorResponse(tunnel_event::TUNNEL_COULD_NOT_START, "", "");
    // The status is 200 although a tunnel failed: the error is told by the page in the body.
    // Content-Length must come third, because the test reads the number right behind this prefix.
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
    ASSERT_EQ(0u, response.find(head));
    const size_t end = response.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end);
    // stoul stops at the first character that is no digit, so the rest of the response behind the
    // number does no harm.
    const size_t length = std::stoul(response.substr(head.size()));
    // The 4 is the length of the blank-line separator "\r\n\r\n". With the separator at 100 and a
    // response of 604 bytes, the body has 500.
    EXPECT_EQ(length, response.size() - end - 4);
    EXPECT_NE(std::string::npos, response.find("Content-Type: text/html\r\n"));
    EXPECT_NE(std::string::npos, response.find("Tunnel creation error"));
}

TEST_F(HttpErrorDocument, ALongRequestIsReadAwayWithinItsBufferAndTheResponseFollows) {
    // More than the throw-away buffer: the rest stays unread, and nothing overflows.
    auto connection = std::make_shared<RecordingConnection>(std::string(6000, 'c'));
    HttpErrorDocumentFactory::handleConnectionError(connection, tunnel_event::PORT_ALREADY_IN_USE);
    // Equality shows both sides: the handler did read the request, and it stopped when its buffer
    // was full although more was waiting.
    EXPECT_EQ(HttpErrorDocumentFactory::kThrowAwayBytes, connection->taken_);
    EXPECT_EQ(HttpErrorDocumentFactory::createHttpErrorResponse(tunnel_event::PORT_ALREADY_IN_USE, "", ""),
              connection->written);
    // Writing the page leaves the connection open; closing it is up to the caller.
    EXPECT_FALSE(connection->closed);
}

TEST_F(HttpErrorDocument, AClientThatSentNothingStillGetsTheResponse) {
    auto connection = std::make_shared<RecordingConnection>("");
    // With an empty request the connection reports "would block" from the start, so the handler
    // must go on to write instead of waiting for input. The comparison below also ties the
    // strategy to the same document as the factory.
    HtmlErrorHandlingStrategy().handleConnectionError(connection, tunnel_event::NO_NETWORK, "");
    EXPECT_EQ(HttpErrorDocumentFactory::createHttpErrorResponse(tunnel_event::NO_NETWORK, "", ""), connection->written);
}

TEST(ErrorStrategies, LogAndCloseClosesAndTheOthersLeaveTheConnection) {
    auto connection = std::make_shared<RecordingConnection>("");
    EXPECT_TRUE(LogAndCloseErrorHandlingStrategy().handleConnectionError(connection, tunnel_event::NO_INTERNET_ACCESS, ""));
    EXPECT_TRUE(connection->closed);
    auto other = std::make_shared<RecordingConnection>("");
    // The topic strategies return true like the others but neither write to the connection nor
    // close it. One connection serves for both, so the checks below cover the two calls together.
    EXPECT_TRUE(TopicErrorHandlingStrategy().handleConnectionError(other, 1000005, ""));
    EXPECT_TRUE(CorrelatingTopicErrorHandlingStrategy(3).handleConnectionError(other, 2000014, ""));
    EXPECT_FALSE(other->closed);
    EXPECT_TRUE(other->written.empty());
}

// ---- the worker manager ----

size_t threadCount() {
    // Linux lists one entry per thread of the process in this folder, so counting entries counts
    // threads, including those that the test did not start itself.
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST(WorkerManager, AManagerReleasedWithoutStopEndsItsStopThread) {
    // A stop thread left behind would wait on the queue of a freed manager. One manager first:
    // threads the process starts once, on its first thread (a sanitizer's own), are counted in
    // "before", and twenty left behind would still show.
    std::make_shared<LocalProxyWorkerManager>().reset();
    const size_t before = threadCount();
    // Each manager goes out of scope at the end of its pass without a call to stopManager, so its
    // destructor has to end the thread.
    for (int i = 0; i < 20; ++i) {
        auto manager = std::make_shared<LocalProxyWorkerManager>();
        EXPECT_EQ(0u, manager->size());
    }
    // The exact count holds only if the destructor waits for its thread to finish. A thread that
    // was merely told to stop could still be listed here.
    EXPECT_EQ(before, threadCount());
}

// The second call finds the stop thread already ended and must return instead of waiting for it
// again. The destructor then runs on a stopped manager, so that path is covered too.
TEST(WorkerManager, StopManagerTwiceAndWithoutWorkersReturns) {
    LocalProxyWorkerManager manager;
    manager.stopManager();
    manager.stopManager();
    EXPECT_EQ(0u, manager.size());
}

}  // namespace
}  // namespace telvo
