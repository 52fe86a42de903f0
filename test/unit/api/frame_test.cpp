// The frame around every exported function, seen from inside the library: trace lines, the
// exception barrier and the "localhost" rule of tunnels.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/client/api/telvo_client_facade.h"
#include "app/client/api/tunnel_remote_host.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "telvo_client_api.h"

namespace telvo {
namespace {

// A made-up handle that is merely not null. No test here starts the library or opens a session, so
// there is no real session it could stand for.
telvo_opaque_handle* const kSession = reinterpret_cast<telvo_opaque_handle*>(uintptr_t{3});
const char kKey[16] = {};

// The length is checked first because the subtraction is unsigned and would wrap around for a line
// shorter than the suffix.
bool endsWith(const std::string& line, const std::string& suffix) {
    return line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Lines of module API at trace level that end with `text`.
size_t apiTraceLines(const test::CapturingOutput& output, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : output.lines()) {
        // Matching the end of the line keeps names apart that begin alike: "Entering telvoVersion"
        // does not count a line ending in "Entering telvoVersionString".
        if (line.find("_API,trace]") != std::string::npos && endsWith(line, text)) ++n;
    }
    return n;
}

// Turns on trace level for module API around each test. The probe is a process-wide seam, so it is
// cleared in TearDown as well, where a test that ended early cannot leave it set for the next one.
class Frame : public ::testing::Test {
protected:
    void SetUp() override { Log::enableString("api.trace", __FILE__, __LINE__); }
    void TearDown() override {
        Log::disableString("api.trace", __FILE__, __LINE__);
        TelvoClientFacade::setInitializedProbe(nullptr);
    }
};

TEST_F(Frame, EveryTracedCallWritesEnteringAndExiting) {
    struct Traced {
        const char* name;
        void (*call)();
    };
    // The lambdas capture nothing and so convert to plain function pointers. Some calls get null
    // or a made-up handle: their results are ignored, since the trace lines are due whatever the
    // call answers.
    const Traced calls[] = {
        {"telvoVersion", [] { int a, b; telvoVersion(&a, &b); }},
        {"telvoVersionString", [] { char* v = nullptr; telvoVersionString(&v); telvoFree(v); }},
        {"telvoFree", [] { telvoFree(nullptr); }},
        {"telvoRpcInvoke", [] { char* j = nullptr; telvoRpcInvoke(kSession, "telvo://d/q", &j); }},
        {"telvoLookupExistingProfile", [] { char* p = nullptr; telvoLookupExistingProfile(&p); }},
        {"telvoStreamClose", [] { telvoStreamClose(nullptr); }},
        {"telvoTunnelClose", [] { telvoTunnelClose(nullptr); }},
        {"telvoAsyncClose", [] { telvoAsyncClose(nullptr); }},
        {"telvoRegisterForProgressEvent", [] { telvoRegisterForProgressEvent(TELVO_PROGRESS_EVENT_NONE, nullptr); }},
    };
    for (const Traced& t : calls) {
        SCOPED_TRACE(t.name);
        // A fresh capture for each call, so that the expected count of 1 covers this call alone.
        test::ScopedCapture capture;
        t.call();
        const std::string name = t.name;
        EXPECT_EQ(apiTraceLines(*capture, "Entering " + name), 1u);
        EXPECT_EQ(apiTraceLines(*capture, "Exiting " + name), 1u);
        const std::vector<std::string> lines = capture->lines();
        // The size of the list stands for "not found". If both lines were missing the indexes
        // would be equal and the comparison below would fail; a single missing line is caught by
        // the counts above.
        size_t entering = lines.size(), exiting = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (endsWith(lines[i], "Entering " + name)) entering = i;
            if (endsWith(lines[i], "Exiting " + name)) exiting = i;
        }
        EXPECT_LT(entering, exiting);
    }
}

// The trace uses another name than the exported function, and the exported name must not appear in
// any captured line.
TEST_F(Frame, LocalConnectionPskIsTracedAsLocalSharedSecret) {
    test::ScopedCapture capture;
    telvoSetLocalConnectionPsk(kSession, "device-1", kKey, kKey);
    EXPECT_EQ(apiTraceLines(*capture, "Entering telvoSetLocalSharedSecret"), 1u);
    EXPECT_EQ(apiTraceLines(*capture, "Exiting telvoSetLocalSharedSecret"), 1u);
    EXPECT_FALSE(capture->contains("telvoSetLocalConnectionPsk"));
}

TEST_F(Frame, StatusTextsAreNotTraced) {
    test::ScopedCapture capture;
    telvoStatusStr(TELVO_OK);
    EXPECT_FALSE(capture->contains("telvoStatusStr"));
}

TEST_F(Frame, NothingIsTracedWithoutTheTraceLevel) {
    // Takes back what SetUp enabled, before the capture begins.
    Log::disableString("api.trace", __FILE__, __LINE__);
    test::ScopedCapture capture;
    int a, b;
    telvoVersion(&a, &b);
    EXPECT_FALSE(capture->contains("Entering telvoVersion"));
    EXPECT_FALSE(capture->contains("Exiting telvoVersion"));
}

// The probe runs inside telvoRpcInvoke, so whatever it throws has to be caught by the frame and
// turned into TELVO_FAILED. The second case throws an int, which has no what() text and is logged
// as an unknown exception.
TEST_F(Frame, ExceptionsStopAtTheCBoundary) {
    struct Thrower {
        void (*probe)();
        const char* logged;
    };
    const Thrower throwers[] = {
        {[] { throw std::runtime_error("probe failure"); }, "telvoRpcInvoke failed with an exception: probe failure"},
        {[] { throw 42; }, "telvoRpcInvoke failed with an exception: unknown exception"},
    };
    for (const Thrower& t : throwers) {
        SCOPED_TRACE(t.logged);
        test::ScopedCapture capture;
        TelvoClientFacade::setInitializedProbe(t.probe);
        // An address that is never dereferenced, used as a marker: finding it unchanged after the
        // call proves that a failing call leaves the output parameter alone.
        char* json = reinterpret_cast<char*>(uintptr_t{1});
        EXPECT_EQ(telvoRpcInvoke(kSession, "telvo://d/q", &json), TELVO_FAILED);
        EXPECT_EQ(json, reinterpret_cast<char*>(uintptr_t{1}));
        // The probe must go before the second call below, which would otherwise throw again and
        // answer TELVO_FAILED instead of TELVO_NOT_STARTED.
        TelvoClientFacade::setInitializedProbe(nullptr);
        EXPECT_EQ(capture->count(t.logged), 1u);
        // The exit line is written even when the call is left by an exception.
        EXPECT_EQ(apiTraceLines(*capture, "Exiting telvoRpcInvoke"), 1u);
        // The lock was released on the way out: the next call gets through.
        EXPECT_EQ(telvoRpcInvoke(kSession, "telvo://d/q", &json), TELVO_NOT_STARTED);
    }
}

// The comparison is exact: other case, a trailing dot, a leading space or a port all leave the
// name as given.
TEST(TunnelRemoteHost, OnlyExactlyLocalhostIsReplaced) {
    struct Case {
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
        {"localhost", "127.0.0.1"}, {"LOCALHOST", "LOCALHOST"}, {"localhost.", "localhost."},
        {" localhost", " localhost"}, {"", ""}, {"10.0.0.2", "10.0.0.2"}, {"localhost:80", "localhost:80"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(tunnelRemoteHost(c.given), c.expected) << c.given;
    }
    // Null comes back as null, so a caller may pass on a host that was not given.
    EXPECT_EQ(tunnelRemoteHost(nullptr), nullptr);
}

}  // namespace
}  // namespace telvo
