// The asynchronous fetch functions through the C interface, answered by self pages. Three pages
// of the test's own join the built-in ones: one that answers a given number of bytes, one that
// echoes the posted body, and one that holds its answer until the test lets it go.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/request_handler/post_data_receiver_interface.h"
#include "base/telvo_thread_cache.h"
#include "support/process_probe.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"
#include "unit/runtime/wait_for.h"

namespace {

using namespace std::chrono_literals;
using telvo::test::TempDir;
using telvo_test::waitFor;

// An upper bound, not a delay: the waits that use it return as soon as their condition holds.
constexpr auto kLong = 30s;  // generous: the machine may be loaded

// ---- the test's pages ----

class BytesPage : public telvo::MagicCommand {
public:
    BytesPage() : MagicCommand("/test_bytes", "", "", true) {}
    bool execute(telvo::MagicContext& ctx) override {
        // std::stoul throws when n is missing or no number, so each URL for this page has to carry
        // one.
        const size_t n = std::stoul(ctx.params().get("n"));
        std::string body(n, '\0');
        // Byte i depends only on i, so a lost, repeated or swapped piece shows in the comparison.
        for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
        return ctx.writeDocument(body, "application/octet-stream");
    }
};

class EchoPage : public telvo::MagicCommand {
public:
    EchoPage() : MagicCommand("/test_echo", "", "", true) {}
    bool execute(telvo::MagicContext& ctx) override {
        // The receiver allocates both buffers with malloc and passes them to the caller, hence the
        // two calls to free below.
        char* data = nullptr;
        size_t length = 0;
        char* type = nullptr;
        std::string body = "no post";
        ::PostDataReceiverInterface* receiver = ctx.getPostDataReceiver();
        // The receiver may be null, so that is tested first. An answer of "no post" tells a
        // request without post data apart from an empty body, which still gives the type and the
        // bar.
        if (receiver != nullptr && receiver->isPostRequest() && receiver->receivePostData(&data, length, &type) == 0) {
            // The body is built from its length, so zero bytes inside it survive.
            body = std::string(type) + "|" + std::string(data, length);
            std::free(data);
            std::free(type);
        }
        return ctx.writeDocument(body, "text/plain");
    }
};

// Holds its answer until released; counts the requests that have reached it.
struct SlowGate {
    // Guards entered and released. One condition variable announces changes of both, to pages and
    // tests that wait for different things, so it is signalled with notify_all.
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;

    // Closes the gate again for the next test and starts the count at zero, since the gate
    // outlives the single test.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        entered = 0;
        released = false;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    // False means that fewer than n requests arrived within kLong. Once it returns true, those
    // requests are inside the page and have no answer yet, unless the gate is open.
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kLong, [&] { return entered >= n; });
    }
};

// Function-local so that the page, which the library calls, and the tests share one gate.
SlowGate& slowGate() {
    static SlowGate gate;
    return gate;
}

class SlowPage : public telvo::MagicCommand {
public:
    SlowPage() : MagicCommand("/test_slow", "", "", true) {}
    bool execute(telvo::MagicContext& ctx) override {
        SlowGate& gate = slowGate();
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Counted before the wait, and waiting gives up the mutex, so many requests can be held at
        // the same time.
        ++gate.entered;
        gate.changed.notify_all();
        // The wait is bounded: a request that nobody releases answers after kLong instead of
        // blocking its thread for good.
        gate.changed.wait_for(lock, kLong, [&] { return gate.released; });
        // Writing the answer needs no gate state, so the released requests need not queue for the
        // mutex here.
        lock.unlock();
        return ctx.writeDocument("slow answer", "text/plain");
    }
};

// ---- what the callback saw ----

struct Event {
    // The telvo_async_status as a number: 0 for the MIME type, 1 for data ready, 2 for the end.
    int status;
    std::string mime;      // status 0
    uint32_t length = 0;   // status 1
    // Zero is a real result of a fetch, so -1 stands for no end argument.
    intptr_t endArg = -1;  // status 2
    std::thread::id thread;
    long sequence;
};

// Shared by all recorders, whose callbacks may run on different threads at once, hence atomic.
std::atomic<long> sequence{0};

// What one fetch reported, with optional work done inside the callback.
struct Recorder {
    // Guards events, which the callback fills on one thread while the test reads them on another.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    // Has to be set before the fetch starts, because onEvent may use it before the starting call
    // has returned.
    telvo_opaque_async_resource* resource = nullptr;
    // Run inside the callback, after the event was recorded.
    std::function<void(Recorder&, int status)> onEvent;
    std::string readInCallback;

    bool ended() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(events.begin(), events.end(), [](const Event& e) { return e.status == 2; });
    }
    // Returns true at once if the status was already recorded, and false when the limit passes
    // without it. Tests use the second outcome with a short limit to show that an event does not
    // come; such a check takes the full limit when it succeeds.
    bool waitFor(int status, std::chrono::milliseconds limit = kLong) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.status == status; });
        });
    }
    // A copy in order of arrival, so comparing it with {0, 1, 2} checks both the order and that
    // nothing came twice.
    std::vector<int> statuses() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> out;
        for (const Event& e : events) out.push_back(e.status);
        return out;
    }
    // Gives the first event with this status. If there is none, the status is -1 and the end
    // argument -1, so that the caller's comparison fails instead of reading a missing element.
    Event event(int status) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Event& e : events) {
            if (e.status == status) return e;
        }
        return Event{-1, "", 0, -1, {}, 0};
    }

    // The user data must be a live Recorder until the end was reported. What the argument means
    // depends on the status: a C string for the MIME type, a pointer to a 32-bit length for data
    // ready, and for the end the status itself carried in the pointer value. The text and the
    // length are copied here, so the recorder keeps no pointer of the library's.
    static void callback(telvo_async_status status, void* argument, void* userData) {
        Recorder& r = *static_cast<Recorder*>(userData);
        Event e{static_cast<int>(status), "", 0, -1, std::this_thread::get_id(), ++sequence};
        if (status == TELVO_ASYNC_MIME_TYPE) e.mime = static_cast<const char*>(argument);
        if (status == TELVO_ASYNC_DATA_READY) e.length = *static_cast<const uint32_t*>(argument);
        if (status == TELVO_ASYNC_ENDED) e.endArg = reinterpret_cast<intptr_t>(argument);
        // Runs without the mutex and before the event is added, so it may call the library or the
        // recorder's own methods. A test that sees status 1 therefore knows that the work for
        // status 1, such as filling readInCallback, is done.
        if (r.onEvent) r.onEvent(r, status);
        std::lock_guard<std::mutex> lock(r.mutex);
        r.events.push_back(e);
        r.changed.notify_all();
    }
};

// Copies the whole answer out in pieces of `piece` bytes; the counts of the calls in `counts`.
std::string readAll(telvo_opaque_async_resource* resource, size_t piece, std::vector<size_t>* counts = nullptr) {
    std::string out;
    std::vector<char> buffer(piece);
    for (;;) {
        // A value that no call here would report, so a call that succeeds without setting the
        // count is noticed.
        size_t count = 12345;
        if (telvoGetAsyncData(resource, buffer.data(), buffer.size(), &count) != TELVO_OK) break;
        // The closing zero is recorded as well: 3000 bytes in pieces of 1024 give 1024, 1024, 952,
        // 0.
        if (counts != nullptr) counts->push_back(count);
        if (count == 0) break;
        out.append(buffer.data(), count);
    }
    return out;
}

// Threads of this process. A joined thread has left it; the thread sanitizer run reports any
// thread left unjoined.
using testsupport::threadCount;

// Lines gather over the whole suite and are not cleared between tests, so a text that must be
// absent has to be absent from all earlier tests too. Access goes through logMutex.
std::vector<std::string>& logLines() {
    static std::vector<std::string> lines;
    return lines;
}
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
void captureLine(const char* line, size_t length) {
    std::lock_guard<std::mutex> lock(logMutex());
    // Takes the length as given and does not count on a terminator.
    logLines().emplace_back(line, length);
}
bool logged(const std::string& needle) {
    std::lock_guard<std::mutex> lock(logMutex());
    return std::any_of(logLines().begin(), logLines().end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

class AsyncApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir();
        // Written before the start. The trace level is needed by the tests that look for trace
        // lines.
        telvo::test::writeText(home_->path() + "/configuration/telvo_config.ini",
                               "logSetting=DEFAULT.trace\ndisableLocalDiscovery=true\n");
        ASSERT_EQ(TELVO_OK, telvoStartup(home_->path().c_str()));
        ASSERT_EQ(TELVO_OK, telvoRegisterLogCallback(&captureLine));
        // One session serves all tests of the suite, so none of them may close it.
        ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&session_));
        telvo::MagicCommandRegistry* registry = telvo::MagicCommandRegistry::instance();
        // The test pages are added once the library is running, next to its own pages; the fixture
        // keeps no pointer to them and does not delete them.
        registry->add(new BytesPage());
        registry->add(new EchoPage());
        registry->add(new SlowPage());
    }
    static void TearDownTestSuite() {
        // The session is closed while the library still runs, and the home directory goes last,
        // when nothing works in it any more.
        telvoCloseSession(session_);
        telvoShutdown();
        delete home_;
    }
    void SetUp() override { slowGate().reset(); }
    // A test that stops early at a failed ASSERT may leave requests held at the gate. Opening it
    // lets them finish now instead of after kLong.
    void TearDown() override { slowGate().release(); }

    // A resource for the URL, started (non-blocking) with the recorder.
    static telvo_opaque_async_resource* start(const std::string& url, Recorder& r) {
        // Uses EXPECT because an ASSERT macro returns without a value and cannot stand in a
        // function that returns one. The recorder must outlive the fetch, whose callback holds its
        // address.
        telvo_opaque_async_resource* resource = nullptr;
        EXPECT_EQ(TELVO_OK, telvoAsyncInit(session_, &resource, url.c_str()));
        // Before the fetch: the first callback may run on another thread before telvoAsyncFetch
        // has returned.
        r.resource = resource;
        EXPECT_EQ(TELVO_OK, telvoAsyncFetch(resource, &Recorder::callback, &r));
        return resource;
    }

    static std::string blockingFetchBody(const std::string& url) {
        char* document = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        EXPECT_EQ(TELVO_OK, telvoFetchUrl(session_, url.c_str(), &document, &length, &mime));
        // The document may be null, as after a failed fetch, and std::string must not be built
        // from a null pointer.
        std::string body(document != nullptr ? document : "", length);
        // The document and the MIME type come from the library, so they go back through its own
        // telvoFree.
        telvoFree(document);
        telvoFree(mime);
        return body;
    }

    static inline TempDir* home_ = nullptr;
    static inline telvo_opaque_handle* session_ = nullptr;
};

TEST_F(AsyncApi, SelfPageReportsMimeThenLengthThenEndAfterTheAnswerWasCopiedOut) {
    const std::string expected = blockingFetchBody("telvo://self/show_template?name=about.tpt");
    // Makes sure that the answer needs many pieces of 7 bytes; a short one could skip the loop
    // below.
    ASSERT_GT(expected.size(), 100u);
    Recorder r;
    telvo_opaque_async_resource* resource = start("telvo://self/show_template?name=about.tpt", r);
    ASSERT_TRUE(r.waitFor(1));
    // Everything but the last piece: the end waits for the rest.
    std::string got;
    char piece[7];
    size_t count = 0;
    // Stops with 1 to 7 bytes left. An answer of 101 bytes, for example, is read in 14 pieces up
    // to byte 98, and 3 remain.
    while (expected.size() - got.size() > sizeof piece) {
        ASSERT_EQ(TELVO_OK, telvoGetAsyncData(resource, piece, sizeof piece, &count));
        ASSERT_EQ(count, sizeof piece);
        got.append(piece, count);
    }
    // All but a few bytes are copied, yet the end must not have been reported.
    EXPECT_FALSE(r.ended());
    got += readAll(resource, sizeof piece);
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(r.waitFor(2));
    EXPECT_EQ(r.statuses(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(r.event(0).mime, "text/html");
    EXPECT_EQ(r.event(1).length, expected.size());
    EXPECT_EQ(r.event(2).endArg, 0);
    // A non-blocking fetch calls back on a thread of its own, not on the one that started it.
    EXPECT_NE(r.event(0).thread, std::this_thread::get_id());
    // The answer stays readable (nothing left) until the resource is closed.
    EXPECT_EQ(TELVO_OK, telvoGetAsyncData(resource, piece, sizeof piece, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

// A device URL takes the device road: on a session without login, the login form, which returns
// to the device URL.
TEST_F(AsyncApi, DeviceUrlWithoutLoginAnswersTheLoginForm) {
    Recorder r;
    telvo_opaque_async_resource* resource = start("telvo://mydevice/status", r);
    ASSERT_TRUE(r.waitFor(1));
    const std::string body = readAll(resource, 100);
    ASSERT_TRUE(r.waitFor(2));
    EXPECT_EQ(r.statuses(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(r.event(0).mime, "text/html");
    // The length reported ahead of the data matches what was copied out.
    EXPECT_EQ(r.event(1).length, body.size());
    EXPECT_NE(body.find("<h1>Log in</h1>"), std::string::npos) << body;
    EXPECT_NE(body.find("name=\"url\" value=\"telvo://mydevice/status\""), std::string::npos) << body;
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

TEST_F(AsyncApi, PiecesOfABufferSize) {
    Recorder r;
    telvo_opaque_async_resource* resource = start("telvo://self/test_bytes?n=3000", r);
    ASSERT_TRUE(r.waitFor(1));
    std::vector<size_t> counts;
    const std::string got = readAll(resource, 1024, &counts);
    // The last call finds nothing left and still succeeds, with a count of zero.
    EXPECT_EQ(counts, (std::vector<size_t>{1024, 1024, 952, 0}));
    ASSERT_EQ(got.size(), 3000u);
    EXPECT_EQ(got.substr(0, 3), "abc");
    // 2999 % 26 is 9, so the last byte is a 'j'.
    EXPECT_EQ(got[2999], static_cast<char>('a' + 2999 % 26));
    ASSERT_TRUE(r.waitFor(2));
    EXPECT_EQ(r.event(0).mime, "application/octet-stream");
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

// Asking before the answer exists copies nothing and does not count as having taken it all.
TEST_F(AsyncApi, ReadingBeforeTheAnswerExistsDoesNotEndTheTransfer) {
    Recorder r;
    telvo_opaque_async_resource* resource = start("telvo://self/test_slow", r);
    // Now the request is certain to be inside the page, so the read below comes before there is an
    // answer.
    ASSERT_TRUE(slowGate().waitEntered(1));
    char buffer[64];
    // Not zero, so the check below proves that the call itself wrote the count.
    size_t count = 99;
    EXPECT_EQ(TELVO_OK, telvoGetAsyncData(resource, buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 0u);
    slowGate().release();
    ASSERT_TRUE(r.waitFor(1));
    EXPECT_FALSE(r.waitFor(2, 300ms)) << "ended before the answer was copied out";
    EXPECT_EQ(readAll(resource, 4), "slow answer");
    ASSERT_TRUE(r.waitFor(2));
    EXPECT_EQ(r.event(2).endArg, 0);
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

TEST_F(AsyncApi, AFailedFetchReportsOnlyTheEndWithItsStatus) {
    Recorder r;
    telvo_opaque_async_resource* resource = start("telvo://self/show_template?name=../../x", r);
    ASSERT_TRUE(r.waitFor(2));
    // No MIME type and no length are reported for a page that failed.
    EXPECT_EQ(r.statuses(), std::vector<int>{2});
    EXPECT_EQ(r.event(2).endArg, TELVO_FAILED);
    char buffer[8];
    size_t count = 0;
    // Reading fails as well, instead of reporting an empty answer.
    EXPECT_EQ(TELVO_FAILED, telvoGetAsyncData(resource, buffer, sizeof buffer, &count));
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

TEST_F(AsyncApi, AbortWhileTheAnswerWaitsToBeCopiedOutEndsAtOnce) {
    Recorder r;
    telvo_opaque_async_resource* resource = start("telvo://self/test_bytes?n=5000", r);
    ASSERT_TRUE(r.waitFor(1));
    char buffer[100];
    size_t count = 0;
    ASSERT_EQ(TELVO_OK, telvoGetAsyncData(resource, buffer, sizeof buffer, &count));
    // 4900 of the 5000 bytes are still uncopied. Without the abort the end would wait for them.
    ASSERT_EQ(TELVO_OK, telvoAbortAsync(resource));
    ASSERT_TRUE(r.waitFor(2));
    // An abort is not reported as an error: the end argument stays 0, although reading is refused
    // from here on.
    EXPECT_EQ(r.event(2).endArg, 0);
    EXPECT_EQ(TELVO_FAILED, telvoGetAsyncData(resource, buffer, sizeof buffer, &count));
    EXPECT_EQ(TELVO_OK, telvoAbortAsync(resource));  // again: nothing changes
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

TEST_F(AsyncApi, AbortDuringASlowAnswer) {
    Recorder r;
    telvo_opaque_async_resource* resource = start("telvo://self/test_slow", r);
    // The abort has to hit a running request; an abort before the fetch is a different case,
    // tested further down.
    ASSERT_TRUE(slowGate().waitEntered(1));
    ASSERT_EQ(TELVO_OK, telvoAbortAsync(resource));
    char buffer[8];
    size_t count = 0;
    // Reading is refused at once, even though the page has not answered yet.
    EXPECT_EQ(TELVO_FAILED, telvoGetAsyncData(resource, buffer, sizeof buffer, &count));
    slowGate().release();
    // The request in progress is not cancelled; once answered, the end follows without a copy.
    ASSERT_TRUE(r.waitFor(2));
    EXPECT_EQ(r.event(2).endArg, 0);
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

// Closing while the request runs waits for the request and the thread.
TEST_F(AsyncApi, CloseDuringASlowAnswerJoinsTheRetriever) {
    // Taken before the fetch, so the count at the end shows whether the retriever's thread has
    // gone.
    const int before = threadCount();
    Recorder r;
    telvo_opaque_async_resource* resource = start("telvo://self/test_slow", r);
    ASSERT_TRUE(slowGate().waitEntered(1));
    // telvoAsyncClose holds the test's thread until the page has answered, so another thread has
    // to open the gate. The 50 ms give the close time to begin waiting.
    std::thread releaser([] {
        std::this_thread::sleep_for(50ms);
        slowGate().release();
    });
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
    releaser.join();
    EXPECT_TRUE(waitFor([&] { return threadCount() <= before; }, kLong));
    // The end is reported although nobody copied the answer.
    EXPECT_TRUE(r.ended());
}

TEST_F(AsyncApi, PostInPiecesWithoutProducer) {
    Recorder r;
    telvo_opaque_async_resource* resource = nullptr;
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &resource, "telvo://self/test_echo"));
    ASSERT_EQ(TELVO_OK, telvoAsyncSetPostDataNoCb(resource, "text/x-test"));
    // Data may be handed over before the fetch starts as well as after it.
    ASSERT_EQ(TELVO_OK, telvoAsyncPostData(resource, "first,", 6));
    r.resource = resource;
    ASSERT_EQ(TELVO_OK, telvoAsyncFetch(resource, &Recorder::callback, &r));
    // The post waits for the close.
    ASSERT_EQ(TELVO_OK, telvoAsyncPostData(resource, "second,", 7));
    // Five bytes with a zero in the middle: the given length counts, not a terminator. The
    // temporary string lives until the call returns.
    ASSERT_EQ(TELVO_OK, telvoAsyncPostData(resource, std::string("th\0rd", 5).data(), 5));
    // No MIME type yet, because the page is not asked while the post is still open.
    EXPECT_FALSE(r.waitFor(0, 150ms));
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_EQ(TELVO_OK, telvoAsyncPostClose(resource));
    ASSERT_TRUE(r.waitFor(1));
    // Closing the post has to wake the waiting fetch; the limit is generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 10s);
    // 12 bytes of type and bar, then 6, 7 and 5 of data make 30. Without the explicit length the
    // expected text would end at the zero byte.
    EXPECT_EQ(readAll(resource, 5), std::string("text/x-test|first,second,th\0rd", 30));
    ASSERT_TRUE(r.waitFor(2));
    // Nothing more is taken once the post was closed.
    EXPECT_EQ(TELVO_FAILED, telvoAsyncPostData(resource, "late", 4));
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

// Gives `rounds` pieces of 10 bytes, answering "nothing yet" `pendingFirst` times before each.
struct Producer {
    int rounds = 3;
    int pendingFirst = 0;
    int given = 0;
    int pendingLeft = 0;
    // Atomic because the test reads it while the library's thread is calling produce.
    std::atomic<int> calls{0};

    static telvo_async_post_data_status produce(char* buffer, size_t size, size_t* written, void* userData) {
        Producer& p = *static_cast<Producer*>(userData);
        ++p.calls;
        if (size != 1024) return TELVO_ASYNC_POST_DATA_COMPLETE;  // the test then sees an empty body
        // Checked before the pending count, so no "nothing yet" follows the last piece. With 3
        // rounds and 3 pending answers before each, there are 3 * 4 + 1 = 13 calls.
        if (p.given == p.rounds) return TELVO_ASYNC_POST_DATA_COMPLETE;
        if (p.pendingLeft > 0) {
            --p.pendingLeft;
            return TELVO_ASYNC_POST_DATA_PENDING;
        }
        // Loads the pending answers for the next piece; those before the first piece have to be
        // set by the test.
        p.pendingLeft = p.pendingFirst;
        // Each piece repeats its own digit, ten times '0', then '1', then '2', so order and
        // completeness can be read from the echo.
        std::memset(buffer, '0' + p.given, 10);
        *written = 10;
        ++p.given;
        return TELVO_ASYNC_POST_DATA_GIVEN;
    }
};

TEST_F(AsyncApi, PostFedByAProducer) {
    struct Case {
        int pendingFirst;
    } cases[] = {{0}, {3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pendingFirst);
        Producer p;
        p.pendingFirst = c.pendingFirst;
        // Without this the first piece would come at once and only the later ones after pending
        // answers.
        p.pendingLeft = c.pendingFirst;
        Recorder r;
        telvo_opaque_async_resource* resource = nullptr;
        ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &resource, "telvo://self/test_echo"));
        ASSERT_EQ(TELVO_OK, telvoAsyncSetPostData(resource, "text/x-produced", &Producer::produce, &p));
        r.resource = resource;
        ASSERT_EQ(TELVO_OK, telvoAsyncFetch(resource, &Recorder::callback, &r));
        ASSERT_TRUE(r.waitFor(1));
        // The pending answers leave no trace in the body: both cases post the same 30 digits.
        EXPECT_EQ(readAll(resource, 64), "text/x-produced|000000000011111111112222222222");
        ASSERT_TRUE(r.waitFor(2));
        EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
    }
}

// A producer with nothing to give is asked again after a pause, not in a tight loop.
TEST_F(AsyncApi, AProducerWithNothingYetIsNotAskedInATightLoop) {
    // So many pending answers that no piece is given while the test runs.
    Producer p;
    p.pendingFirst = 1 << 30;
    p.pendingLeft = 1 << 30;
    Recorder r;
    telvo_opaque_async_resource* resource = nullptr;
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &resource, "telvo://self/test_echo"));
    ASSERT_EQ(TELVO_OK, telvoAsyncSetPostData(resource, "text/plain", &Producer::produce, &p));
    r.resource = resource;
    ASSERT_EQ(TELVO_OK, telvoAsyncFetch(resource, &Recorder::callback, &r));
    // Counting starts once the producer is being asked, so the time the thread needs to start does
    // not count.
    ASSERT_TRUE(waitFor([&] { return p.calls > 0; }, kLong));
    const auto from = std::chrono::steady_clock::now();
    const int before = p.calls;
    std::this_thread::sleep_for(300ms);
    const int asked = p.calls - before;
    // Measured rather than taken as 300, since a sleep may last longer. After 300 ms the bound is
    // 300 / 5 + 5 = 65 calls, where pauses of 10 ms lead to about 30.
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
    // One call per pause (10 ms) at most, with room for a late clock; a tight loop makes many thousands.
    EXPECT_LE(asked, elapsedMs / 5 + 5) << asked << " calls in " << elapsedMs << " ms";
    // Aborting ends the collection; what was collected (nothing) is still posted.
    ASSERT_EQ(TELVO_OK, telvoAbortAsync(resource));
    ASSERT_TRUE(r.waitFor(2));
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

// A producer that claims more bytes than its buffer holds fails the fetch instead of over-reading.
TEST_F(AsyncApi, AProducerClaimingMoreThanTheBufferFailsTheFetch) {
    // A lambda without captures converts to the plain function pointer that the C interface takes.
    auto liar = [](char*, size_t size, size_t* written, void*) -> telvo_async_post_data_status {
        *written = size + 1;
        return TELVO_ASYNC_POST_DATA_GIVEN;
    };
    Recorder r;
    telvo_opaque_async_resource* resource = nullptr;
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &resource, "telvo://self/test_echo"));
    ASSERT_EQ(TELVO_OK, telvoAsyncSetPostData(resource, "text/plain", liar, nullptr));
    r.resource = resource;
    ASSERT_EQ(TELVO_OK, telvoAsyncFetch(resource, &Recorder::callback, &r));
    ASSERT_TRUE(r.waitFor(2));
    // The fetch fails before any answer, so the end is the single event, and it carries the
    // reason.
    EXPECT_EQ(r.statuses(), std::vector<int>{2});
    EXPECT_EQ(r.event(2).endArg, TELVO_ILLEGAL_PARAMETER);
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

// The post body may carry a password: only its size is logged. The bytes are not terminated.
TEST_F(AsyncApi, PostDataIsNotLogged) {
    const std::string secret = "user=a&password=Sekr3t-In-Body";
    // Holds the bytes without a terminating zero, so code that treated them as a C string would
    // read past the end.
    std::vector<char> unterminated(secret.begin(), secret.end());
    telvo_opaque_async_resource* resource = nullptr;
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &resource, "telvo://self/test_echo"));
    ASSERT_EQ(TELVO_OK, telvoAsyncSetPostDataNoCb(resource, "application/x-www-form-urlencoded"));
    ASSERT_EQ(TELVO_OK, telvoAsyncPostData(resource, unterminated.data(), unterminated.size()));
    const std::string line = "asyncPostData called: " + std::to_string(secret.size()) + " bytes";
    // Wait for the size line first, here with 30 bytes. Once it is in the log, the missing
    // password means something.
    EXPECT_TRUE(waitFor([&] { return logged(line); }, kLong));
    EXPECT_FALSE(logged("Sekr3t"));
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

// A callback may close its own resource; the retriever finishes and its thread is joined later.
TEST_F(AsyncApi, CloseFromInsideACallback) {
    const int before = threadCount();
    for (int closeAt : {0, 1, 2}) {
        SCOPED_TRACE(closeAt);
        Recorder r;
        // Not a valid outcome, so a callback that did not get to close the resource is noticed.
        std::atomic<int> closed{-1};
        r.onEvent = [&](Recorder& self, int status) {
            if (status == closeAt) closed = telvoAsyncClose(self.resource);
            // With closeAt 2 nothing has aborted the resource, and the end comes only after the
            // answer was copied, so it is read here. In the other two cases the close itself lets
            // the end follow.
            if (status == 1 && closeAt == 2) readAll(self.resource, 1000);
        };
        telvo_opaque_async_resource* resource = start("telvo://self/test_bytes?n=2000", r);
        ASSERT_TRUE(r.waitFor(2));
        EXPECT_EQ(closed, TELVO_OK);
        // The remaining callbacks still come after the close, so the recorder and its user data
        // must stay alive until status 2.
        EXPECT_EQ(r.statuses(), (std::vector<int>{0, 1, 2}));
        char buffer[8];
        size_t count = 0;
        // The handle is dead from the close on, even where the retriever was still at work.
        EXPECT_EQ(TELVO_INVALID_RESOURCE, telvoGetAsyncData(resource, buffer, sizeof buffer, &count));
    }
    // The parked resources go with the next call that can join their threads.
    EXPECT_TRUE(waitFor(
        [&] {
            // Each round opens and closes a resource that is not fetched, which gives the library
            // a chance to join the parked threads, and then counts again.
            telvo_opaque_async_resource* probe = nullptr;
            telvoAsyncInit(session_, &probe, "telvo://self/x");
            telvoAsyncClose(probe);
            return threadCount() <= before;
        },
        kLong));
}

// A blocking fetch whose callback closes its own resource before the answer was copied out:
// the close aborts the resource, so the call ends with its end callback instead of waiting for a
// copy that can no longer be made.
TEST_F(AsyncApi, BlockingFetchWhoseCallbackClosesItsResourceReturns) {
    // Status 2 is left out: at the end there is no copy left to wait for.
    for (int closeAt : {0, 1}) {
        SCOPED_TRACE(closeAt);
        Recorder r;
        std::atomic<int> closed{-1};
        r.onEvent = [&](Recorder& self, int status) {
            if (status == closeAt) closed = telvoAsyncClose(self.resource);
        };
        telvo_opaque_async_resource* resource = nullptr;
        ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &resource, "telvo://self/test_bytes?n=2000"));
        r.resource = resource;
        std::atomic<bool> returned{false};
        std::atomic<int> result{-1};
        // The call runs on its own thread because a join has no time limit, while the returned
        // flag can be polled with one.
        std::thread fetcher([&] {
            result = telvoAsyncFetchBlocking(resource, &Recorder::callback, &r);
            returned = true;
        });
        if (!waitFor([&] { return returned.load(); }, kLong)) {
            // Nothing can wake the call any more (its handle is gone): end the program, not hang it.
            ADD_FAILURE() << "telvoAsyncFetchBlocking did not return after its callback closed the resource at status "
                          << closeAt;
            // The output is flushed by hand since _Exit does not do it, and the failure message
            // would be lost. A normal exit is no choice: joining would hang, and destroying a
            // joinable std::thread ends the program without the report.
            std::fflush(nullptr);
            std::_Exit(1);
        }
        fetcher.join();
        // Closing the resource from the callback does not turn the blocking call into a failure.
        EXPECT_EQ(result, TELVO_OK);
        EXPECT_EQ(closed, TELVO_OK);
        EXPECT_EQ(r.statuses(), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(r.event(2).endArg, 0);
        char buffer[8];
        size_t count = 0;
        EXPECT_EQ(TELVO_INVALID_RESOURCE, telvoGetAsyncData(resource, buffer, sizeof buffer, &count));
    }
}

// Every log line of an asynchronous fetch names its URL with the secrets redacted, as the page
// road does: the refusals at error level as well as the trace lines of its life.
TEST_F(AsyncApi, LogLinesNameTheUrlRedacted) {
    const std::string url = "telvo://self/test_bytes?n=10&session_key=Sess1onKeyValue&password=Pa55wordValue";
    Recorder r;
    // Copies the answer out at status 1; otherwise the end that the test waits for would not come.
    r.onEvent = [](Recorder& self, int status) {
        if (status == 1) self.readInCallback = readAll(self.resource, 64);
    };
    telvo_opaque_async_resource* resource = start(url, r);
    ASSERT_TRUE(r.waitFor(2));
    // Refused: the fetch has started.
    EXPECT_EQ(TELVO_FAILED, telvoAsyncSetPostDataNoCb(resource, "text/plain"));
    // Abort and close are called for their log lines too; both are looked for below.
    EXPECT_EQ(TELVO_OK, telvoAbortAsync(resource));
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
    const std::string redacted = "session_key=***&password=***";
    // One line each for the refusal, the wait for the copy, the abort and the destruction.
    for (const char* line : {"Refused asyncSetPostDataNoCb", "Waiting until all data has been sent", "AsyncRes abort",
                             "AsyncRes dtor"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(logMutex());
                // Both texts have to stand in the same line, which logged() cannot check, as it
                // takes a single text.
                return std::any_of(logLines().begin(), logLines().end(), [&](const std::string& l) {
                    return l.find(line) != std::string::npos && l.find(redacted) != std::string::npos;
                });
            },
            kLong));
    }
    // Asked after the four lines have arrived, so lines still under way do not hide a leak from
    // them.
    EXPECT_FALSE(logged("Sess1onKeyValue"));
    EXPECT_FALSE(logged("Pa55wordValue"));
}

TEST_F(AsyncApi, BlockingFetchCallsBackOnTheCallersThread) {
    // The ordinary fetch of the same URL supplies the expected bytes, so both ways of fetching are
    // compared.
    const std::string expected = blockingFetchBody("telvo://self/test_bytes?n=2500");
    Recorder r;
    r.onEvent = [](Recorder& self, int status) {
        // The caller's thread is busy inside the blocking call until the answer has been copied,
        // so the callback is the place to read it.
        if (status == 1) self.readInCallback = readAll(self.resource, 300);
    };
    telvo_opaque_async_resource* resource = nullptr;
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &resource, "telvo://self/test_bytes?n=2500"));
    r.resource = resource;
    ASSERT_EQ(TELVO_OK, telvoAsyncFetchBlocking(resource, &Recorder::callback, &r));
    EXPECT_EQ(r.statuses(), (std::vector<int>{0, 1, 2}));
    // All three callbacks run on the thread that made the call, unlike those of telvoAsyncFetch.
    for (int s : {0, 1, 2}) EXPECT_EQ(r.event(s).thread, std::this_thread::get_id());
    EXPECT_EQ(r.event(1).length, 2500u);
    EXPECT_EQ(r.event(2).endArg, 0);
    EXPECT_EQ(r.readInCallback, expected);
    // A second start of the same resource is refused.
    EXPECT_EQ(TELVO_FAILED, telvoAsyncFetch(resource, &Recorder::callback, &r));
    EXPECT_EQ(TELVO_FAILED, telvoAsyncSetPostDataNoCb(resource, "text/plain"));
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

TEST_F(AsyncApi, BlockingFetchOfAFailingPage) {
    Recorder r;
    telvo_opaque_async_resource* resource = nullptr;
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &resource, "telvo://self/show_template?name=../../x"));
    // The call itself succeeds; the failure of the page arrives through the end callback.
    ASSERT_EQ(TELVO_OK, telvoAsyncFetchBlocking(resource, &Recorder::callback, &r));
    EXPECT_EQ(r.statuses(), std::vector<int>{2});
    EXPECT_EQ(r.event(2).endArg, TELVO_FAILED);
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

TEST_F(AsyncApi, AnAbortedResourceStartsNothing) {
    const int before = threadCount();
    Recorder r;
    telvo_opaque_async_resource* resource = nullptr;
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &resource, "telvo://self/test_bytes?n=10"));
    ASSERT_EQ(TELVO_OK, telvoAbortAsync(resource));
    // Both starts answer OK but do nothing, and the first does not make the second a refused
    // restart.
    EXPECT_EQ(TELVO_OK, telvoAsyncFetchBlocking(resource, &Recorder::callback, &r));
    EXPECT_EQ(TELVO_OK, telvoAsyncFetch(resource, &Recorder::callback, &r));
    EXPECT_FALSE(r.waitFor(0, 200ms));
    EXPECT_FALSE(r.ended());
    // Equal, not just below a limit: no retriever thread was started.
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(resource));
}

TEST_F(AsyncApi, HandlesThatAreNotLiveAnswer21) {
    telvo_opaque_async_resource* closed = nullptr;
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &closed, "telvo://self/test_bytes?n=10"));
    ASSERT_EQ(TELVO_OK, telvoAsyncClose(closed));
    // A number that was not given out as a handle. The library must recognise it without following
    // it as a pointer.
    telvo_opaque_async_resource* const never = reinterpret_cast<telvo_opaque_async_resource*>(uintptr_t{0x1234});
    char buffer[4];
    size_t count = 0;
    for (telvo_opaque_async_resource* handle : {closed, never, static_cast<telvo_opaque_async_resource*>(nullptr)}) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
        EXPECT_EQ(TELVO_INVALID_RESOURCE, telvoAsyncSetPostData(handle, "t", &Producer::produce, nullptr));
        EXPECT_EQ(TELVO_INVALID_RESOURCE, telvoAsyncSetPostDataNoCb(handle, "t"));
        EXPECT_EQ(TELVO_INVALID_RESOURCE, telvoAsyncPostData(handle, "x", 1));
        EXPECT_EQ(TELVO_INVALID_RESOURCE, telvoAsyncPostClose(handle));
        // Null user data is fine here because the callback must not run; Recorder::callback would
        // dereference it.
        EXPECT_EQ(TELVO_INVALID_RESOURCE, telvoAsyncFetch(handle, &Recorder::callback, nullptr));
        EXPECT_EQ(TELVO_INVALID_RESOURCE, telvoAsyncFetchBlocking(handle, &Recorder::callback, nullptr));
        EXPECT_EQ(TELVO_INVALID_RESOURCE, telvoGetAsyncData(handle, buffer, sizeof buffer, &count));
        EXPECT_EQ(TELVO_INVALID_RESOURCE, telvoAbortAsync(handle));
        EXPECT_EQ(TELVO_INVALID_RESOURCE, telvoAsyncClose(handle));
    }
    // Init: an unknown session, and handles that differ.
    telvo_opaque_async_resource* a = nullptr;
    telvo_opaque_async_resource* b = nullptr;
    EXPECT_EQ(TELVO_INVALID_SESSION,
              telvoAsyncInit(reinterpret_cast<telvo_opaque_handle*>(uintptr_t{0x99}), &a, "telvo://self/x"));
    // A failed init leaves the caller's pointer as it was.
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &a, "telvo://self/x"));
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &b, "telvo://self/x"));
    EXPECT_NE(a, b);
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(a));
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(b));
}

TEST_F(AsyncApi, ManyFetchesAtOnce) {
    constexpr int kFetches = 40;
    const int before = threadCount();
    // The library holds each recorder's address, and a recorder contains a mutex and cannot be
    // moved, so the vector stores pointers.
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 0; i < kFetches; ++i) {
        auto r = std::make_unique<Recorder>();
        r->onEvent = [](Recorder& self, int status) {
            if (status == 1) self.readInCallback = readAll(self.resource, 256);
        };
        recorders.push_back(std::move(r));
    }
    // Every other fetch waits at the slow page until all have started.
    for (int i = 0; i < kFetches; ++i) {
        // Even numbers go to the slow page. Odd ones ask for 1000 + i bytes, each a different
        // length, so a mixed-up answer shows in its size.
        const std::string url =
            i % 2 == 0 ? "telvo://self/test_slow" : "telvo://self/test_bytes?n=" + std::to_string(1000 + i);
        start(url, *recorders[i]);
    }
    // All 20 slow requests are inside the page together, which shows that they do not wait for one
    // another.
    ASSERT_TRUE(slowGate().waitEntered(kFetches / 2));
    // Each held request keeps a thread of its own.
    EXPECT_GE(threadCount(), before + kFetches / 2);
    slowGate().release();
    for (int i = 0; i < kFetches; ++i) {
        Recorder& r = *recorders[i];
        ASSERT_TRUE(r.waitFor(2)) << i;
        EXPECT_EQ(r.statuses(), (std::vector<int>{0, 1, 2})) << i;
        if (i % 2 == 0) {
            EXPECT_EQ(r.readInCallback, "slow answer");
        } else {
            EXPECT_EQ(r.readInCallback.size(), 1000u + i);
        }
    }
    // Closed after all ends were seen; then the thread count must fall back to where it began.
    for (auto& r : recorders) EXPECT_EQ(TELVO_OK, telvoAsyncClose(r->resource));
    EXPECT_TRUE(waitFor([&] { return threadCount() <= before; }, kLong));
}

// Shutdown while a blocking fetch waits for a callback that cannot copy its answer out any more.
TEST(AsyncShutdown, ShutdownEndsABlockingFetchInFlight) {
    // Starts and stops the library itself, outside the fixture, because the shutdown is what is
    // being tested.
    TempDir home;
    ASSERT_EQ(TELVO_OK, telvoStartup(home.path().c_str()));
    telvo_opaque_handle* session = nullptr;
    ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&session));
    telvo_opaque_async_resource* resource = nullptr;
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session, &resource, "telvo://self/show_template?name=about.tpt"));
    // Shared between the callback and the test under one mutex; it reaches the callback as user
    // data because a C function pointer cannot carry captures.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool dataReady = false;
        bool shutdownStarted = false;
        std::vector<int> statuses;
    } state;
    std::thread fetcher([&] {
        telvoAsyncFetchBlocking(
            resource,
            [](telvo_async_status status, void*, void* userData) {
                State& s = *static_cast<State*>(userData);
                std::unique_lock<std::mutex> lock(s.mutex);
                s.statuses.push_back(status);
                // The other statuses are only recorded. At data ready the callback stays inside
                // the call until the test lets it go.
                if (status != TELVO_ASYNC_DATA_READY) return;
                s.dataReady = true;
                s.changed.notify_all();
                // Copies nothing until the shutdown has begun; by then the API refuses.
                s.changed.wait_for(lock, kLong, [&] { return s.shutdownStarted; });
            },
            &state);
    });
    {
        // The shutdown must not begin before the blocking fetch sits in its callback, or there
        // would be no call in flight.
        std::unique_lock<std::mutex> lock(state.mutex);
        ASSERT_TRUE(state.changed.wait_for(lock, kLong, [&] { return state.dataReady; }));
    }
    // On a thread of its own, since the shutdown waits for the fetch, and the fetch waits for
    // shutdownStarted, which this thread sets further down.
    std::thread shutdown([] { telvoShutdown(); });
    // The shutdown closes the API before it waits for the calls in flight.
    ASSERT_TRUE(waitFor(
        [] {
            // Asks with a handle that is not live until the answer is TELVO_NOT_STARTED, the sign
            // that the API is closed. Until then the call is refused for its handle instead.
            char buffer[4];
            size_t count = 0;
            return telvoGetAsyncData(reinterpret_cast<telvo_opaque_async_resource*>(uintptr_t{1}), buffer, 4,
                                     &count) == TELVO_NOT_STARTED;
        },
        kLong));
    {
        // The callback may return now. The answer was not copied and no longer can be, so the
        // shutdown has to end the wait.
        std::lock_guard<std::mutex> lock(state.mutex);
        state.shutdownStarted = true;
        state.changed.notify_all();
    }
    fetcher.join();
    shutdown.join();
    // Even then the end is reported, once and last.
    EXPECT_EQ(state.statuses, (std::vector<int>{0, 1, 2}));
}

}  // namespace
