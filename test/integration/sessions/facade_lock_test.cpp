// Slow work on one session (a login, an interface parse, a portal exchange) never holds up the
// calls on another session, and shutdown ends a portal exchange in flight. Logins use recording
// client peers (one can be held in its start-up); the portal is the simulated one over HTTPS.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "peers/portal/portal_suite.h"
#include "support/callback_lines.h"
#include "telvo_client_api.h"
#include "unit/runtime/wait_for.h"
#include "unit/session/fake_client_peer.h"

namespace telvo::test {
namespace {

using Clock = std::chrono::steady_clock;

const char kUser[] = "ann@example.org";
const char kPassword[] = "ann-secret";

// One RPC call on the session: how long it took, bounded by `limit` (a call still stuck then
// counts as `limit` and is left to finish on its own).
Clock::duration timedRpc(telvo_opaque_handle* session, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto start = Clock::now();
    auto call = std::async(std::launch::async, [session] {
        char* json = nullptr;
        const int status = telvoRpcInvoke(session, "telvo://device1/q", &json);
        if (json != nullptr) telvoFree(json);
        return status;
    });
    if (call.wait_for(limit) != std::future_status::ready) {
        // Owned by the future's destructor otherwise, which would wait here.
        std::thread([c = std::move(call)]() mutable { c.wait(); }).detach();
        return limit;
    }
    EXPECT_NE(TELVO_NOT_STARTED, call.get());
    return Clock::now() - start;
}

// A definition of `count` queries with a few parameters each.
std::string largeDefinition(int count) {
    std::string xml = "<utelvo_queries>";
    for (int i = 1; i <= count; ++i) {
        const std::string id = std::to_string(i);
        xml += "<query id=\"" + id + "\" name=\"query" + id +
               "\"><request><parameter name=\"a\" type=\"uint8\"/><parameter name=\"b\" type=\"raw\"/>"
               "</request><response><parameter name=\"c\" type=\"int16\"/></response></query>";
    }
    return xml + "</utelvo_queries>";
}

// Sets the definition as the session's default interface: how long that took.
Clock::duration timedParse(telvo_opaque_handle* session, const std::string& definition) {
    const auto start = Clock::now();
    char* error = nullptr;
    EXPECT_EQ(TELVO_OK, telvoRpcSetDefaultInterface(session, definition.c_str(), &error));
    if (error != nullptr) telvoFree(error);
    return Clock::now() - start;
}

// A definition whose parse on the session lasts at least `wanted`. How fast a parse runs depends
// on the build (sanitizers or not) and on the machine's load, so the size is found by measuring:
// the count of queries grows with the time the last size took until a parse lasts long enough.
std::string definitionParsedFor(telvo_opaque_handle* session, Clock::duration wanted) {
    constexpr int kMostQueries = 400000;  // about 80 MB of text
    int count = 1000;
    for (;;) {
        std::string definition = largeDefinition(count);
        const auto took = timedParse(session, definition);
        if (took >= wanted || count >= kMostQueries) return definition;
        const double factor =
            1.5 * static_cast<double>(wanted.count()) / static_cast<double>(std::max<Clock::rep>(1, took.count()));
        count = static_cast<int>(std::min<double>(kMostQueries, count * std::max(2.0, factor)));
    }
}

class FacadeLock : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world_ = new PortalWithHome();
        peers_ = new FakeClientPeers();
        fs::create_directories(world_->home.path() + "/configuration");
        // The default levels, no trace lines: the parse case makes and drops definitions of up to
        // some hundred thousand queries, each logging a trace line when it goes, and the log
        // queue is cleared once it holds more than 10000 lines (the next case's lines with it,
        // while the log thread is still behind).
        writeFile(world_->home.path() + "/configuration/telvo_config.ini", "logSetting=*.info\n");
        startUp();
    }
    static void TearDownTestSuite() {
        telvoShutdown();
        delete peers_;
        delete world_;
    }
    static void startUp() {
        ASSERT_EQ(TELVO_OK, telvoStartup(world_->home.path().c_str()));
        ASSERT_EQ(TELVO_OK, telvoRegisterLogCallback(&collectCallbackLine));
        ASSERT_EQ(TELVO_OK, telvoSetOption("urlPortalHostName", "portal"));
        const std::string domain = "localhost:" + std::to_string(world_->portal.port());
        ASSERT_EQ(TELVO_OK, telvoSetOption("urlPortalDomain", domain.c_str()));
        ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile(kUser, kPassword));
    }
    void SetUp() override {
        world_->portal.script("{}");
        world_->portal.clearRequests();
        peers_->behave({});
        ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&other_));
    }
    void TearDown() override {
        if (other_ != nullptr) telvoCloseSession(other_);
    }

    telvo_opaque_handle* other_ = nullptr;
    static inline PortalWithHome* world_ = nullptr;
    static inline FakeClientPeers* peers_ = nullptr;
};

// Each case starts its slow operation on a thread of its own and tells when the operation is
// surely in progress; the RPC call on the other session must not wait for it.
TEST_F(FacadeLock, SlowWorkOnOneSessionDoesNotDelayCallsOnAnother) {
    struct Case {
        const char* name;
        // Starts the operation; returns false when it never got going.
        std::function<bool()> begin;
        // Lets it end and waits for it.
        std::function<void()> end;
    };
    telvo_test::Gate loginHeld;
    std::promise<void> loginEntered;
    std::future<int> running;
    std::future<int> parsing;
    telvo_opaque_handle* parsed = nullptr;

    Case cases[] = {
        {"a login held in its client peer's start-up",
         [&] {
             FakeClientPeer::Behaviour held;
             held.onInitialise = [&] {
                 loginEntered.set_value();
                 loginHeld.wait();
             };
             peers_->behave(held);
             running = std::async(std::launch::async, [] {
                 telvo_opaque_handle* handle = nullptr;
                 const int status = telvoOpenSession(&handle, kUser, kPassword);
                 if (handle != nullptr) telvoCloseSession(handle);
                 return status;
             });
             return loginEntered.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
         },
         [&] {
             loginHeld.open();
             EXPECT_EQ(TELVO_OK, running.get());
         }},
        {"a portal exchange the portal stalls",
         [&] {
             // Ended by the portal time-out of the options; the portal would wait 60 s.
             EXPECT_EQ(TELVO_OK, telvoSetOption("portalRequestTimeout", "3000"));
             world_->portal.script(R"({"*": {"stall": 60}})");
             running = std::async(std::launch::async, [] { return telvoSignup("bob@example.org", "bob-secret"); });
             return telvo_test::waitFor([] { return !world_->portal.requests().empty(); }, std::chrono::seconds(20));
         },
         [&] {
             const auto start = Clock::now();
             EXPECT_NE(TELVO_OK, running.get());
             EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
             EXPECT_EQ(TELVO_OK, telvoSetOption("portalRequestTimeout", "30000"));
         }},
    };
    const auto bound = std::chrono::seconds(2);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.begin());
        EXPECT_LT(timedRpc(other_), bound);
        c.end();
    }

    // A parse holds nothing but its own session: calls on another run all the while. A call held
    // up by the parse would last about as long as the parse, so the parse is made to last many
    // times the longest of a few calls on their own (and long beside a scheduling hiccup), and
    // the calls are timed while it lasts.
    Clock::duration alone{};
    for (int i = 0; i < 5; ++i) alone = std::max(alone, timedRpc(other_));
    const Clock::duration wanted = std::max<Clock::duration>(std::chrono::milliseconds(500), 20 * alone);
    ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&parsed));
    const std::string definition = definitionParsedFor(parsed, wanted);
    const auto parseStart = Clock::now();
    parsing = std::async(std::launch::async, [&] {
        char* error = nullptr;
        const int status = telvoRpcSetDefaultInterface(parsed, definition.c_str(), &error);
        if (error != nullptr) telvoFree(error);
        return status;
    });
    Clock::duration worst{};
    int calls = 0;
    while (parsing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        worst = std::max(worst, timedRpc(other_));
        ++calls;
    }
    EXPECT_EQ(TELVO_OK, parsing.get());
    const auto parse = Clock::now() - parseStart;
    const auto ms = [](Clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("a call alone %lld ms; parse %lld ms (%zu bytes), %d calls meanwhile, worst %lld ms\n", ms(alone),
                ms(parse), definition.size(), calls, ms(worst));
    ASSERT_GT(parse, 10 * alone) << "the definition parsed too fast to tell";
    EXPECT_LT(worst, parse / 3);
    EXPECT_EQ(TELVO_OK, telvoCloseSession(parsed));
}

TEST_F(FacadeLock, PortalAnswersAreCappedByTheOptions) {
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoSetOption("portalMaxAnswerSize", "0"));
    EXPECT_EQ(TELVO_ILLEGAL_PARAMETER, telvoSetOption("portalRequestTimeout", "soon"));
    // Above the default cap of 1 MiB: refused while it arrives, not read to its end.
    world_->portal.script(R"({"/service/signup": {"size": 1100000}})");
    EXPECT_EQ(TELVO_FAILED, telvoSignup("bob@example.org", "bob-secret"));
    EXPECT_TRUE(telvo_test::waitFor([] { return linesContaining("exceeds the size limit of 1048576 bytes") > 0; }));
    ASSERT_EQ(TELVO_OK, telvoSetOption("portalMaxAnswerSize", "2000000"));
    world_->portal.script(R"({"/service/signup": {"body": "0\nAccount created\n"}})");
    EXPECT_EQ(TELVO_OK, telvoSignup("bob@example.org", "bob-secret"));
    ASSERT_EQ(TELVO_OK, telvoSetOption("portalMaxAnswerSize", "1048576"));
}

TEST_F(FacadeLock, ShutdownEndsAPortalExchangeInFlight) {
    world_->portal.script(R"({"*": {"stall": 60}})");
    auto signup = std::async(std::launch::async, [] { return telvoSignup("bob@example.org", "bob-secret"); });
    ASSERT_TRUE(telvo_test::waitFor([] { return !world_->portal.requests().empty(); }, std::chrono::seconds(20)));
    telvoCloseSession(other_);
    other_ = nullptr;
    const auto start = Clock::now();
    EXPECT_EQ(TELVO_OK, telvoShutdown());
    const auto took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(8));
    ASSERT_EQ(std::future_status::ready, signup.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(TELVO_FAILED, signup.get());
    world_->portal.script("{}");
    startUp();
    // Aborting ended with the shutdown: the next exchange goes through.
    EXPECT_EQ(TELVO_OK, telvoSignup("bob@example.org", "bob-secret"));
}

}  // namespace
}  // namespace telvo::test
