// The C interface as an application uses it: the shared library and the public header only.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "telvo_client_api.h"

extern "C" {
// Both functions are defined in a file compiled as C, so they need C linkage here, or the linker
// would look for a C++ name. They forward to telvoLookupExistingProfile and telvoStatusStr and
// return what those return, so the tables below can hold them beside the direct calls.
int c_lookup_existing_profile(char** profileId);
// Takes a plain int and casts it to telvo_status on the C side, so a test can also hand over
// numbers that name no status.
const char* c_status_str(int code);
}

namespace {

// The handles are made from plain numbers; no test opens a session, stream, tunnel or resource
// behind them. They are non-null, so a call that answers 20 does so because of another argument,
// and nothing in this file may dereference them.
telvo_opaque_handle* const kSession = reinterpret_cast<telvo_opaque_handle*>(uintptr_t{7});
telvo_opaque_stream* const kStream = reinterpret_cast<telvo_opaque_stream*>(uintptr_t{0x1000});
telvo_opaque_tunnel* const kTunnel = reinterpret_cast<telvo_opaque_tunnel*>(uintptr_t{8});
telvo_opaque_async_resource* const kResource = reinterpret_cast<telvo_opaque_async_resource*>(uintptr_t{9});
const char kUrl[] = "telvo://device-1/query?x=1";
// Exactly 16 bytes with no terminator, so it must not be passed where a C string is expected. It
// serves as both the key id and the key of telvoSetLocalConnectionPsk.
const char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Does nothing: a callback that only has to be non-null, so that telvoRegisterLogCallback gets
// past its check for a missing one.
void logLine(const char*, size_t) {}
void progress(telvo_progress_event) {}
// A producer that reports zero bytes and completion at once. The null case that uses it leaves out
// the content type, so here it is only the valid argument beside the missing one.
telvo_async_post_data_status produce(char*, size_t, size_t* written, void*) {
    *written = 0;
    // Completion together with a count of 0 describes an empty body, so a caller would have no
    // reason to ask again.
    return TELVO_ASYNC_POST_DATA_COMPLETE;
}

// Every kind of out-parameter, filled with a pattern so that any write shows.
struct Outs {
    telvo_opaque_handle* session;
    telvo_opaque_stream* stream;
    telvo_opaque_tunnel* tunnel;
    telvo_opaque_async_resource* resource;
    char* text;
    char* mime;
    char** array;
    size_t length;
    int count;
    telvo_connection_type type;
    // Passed with its own size as the capacity, for the token, the stream data and the tunnel
    // information. Since it lies inside the struct, the byte comparison covers it like the other
    // fields.
    char buffer[64];
};

// Each call gives the same bytes, so one result can be handed to a call and a second one kept as
// the reference. 0xA5 is neither zero nor a likely result: a call that merely clears a pointer or
// sets a length to 0 is noticed as well.
Outs pattern() {
    Outs o;
    std::memset(&o, 0xA5, sizeof o);
    return o;
}

// One table row: a name that appears in the failure message and a call that gets its
// out-parameters from outside. Because the row stores no outputs itself, the same table can run
// several times, each time on fresh ones.
struct Call {
    const char* name;
    std::function<int(Outs&)> run;
};

// Calls that need a started library, with valid arguments.
const std::vector<Call>& sessionCalls() {
    // Built on first use and then shared by the tests that run before start-up and after shutdown,
    // so both states are checked against the same calls. A new function that needs a started
    // library belongs in this list; otherwise neither test covers it.
    static const std::vector<Call> calls = {
        {"telvoOpenSession", [](Outs& o) { return telvoOpenSession(&o.session, "guest", ""); }},
        {"telvoOpenSessionBare", [](Outs& o) { return telvoOpenSessionBare(&o.session); }},
        {"telvoCloseSession", [](Outs&) { return telvoCloseSession(kSession); }},
        {"telvoSetBasestationAuthJson", [](Outs&) { return telvoSetBasestationAuthJson(kSession, "{}"); }},
        {"telvoSetLocalConnectionPsk", [](Outs&) { return telvoSetLocalConnectionPsk(kSession, "device-1", kKey, kKey); }},
        {"telvoGetSessionToken",
         [](Outs& o) { return telvoGetSessionToken(kSession, o.buffer, sizeof o.buffer, &o.length); }},
        {"telvoConnectionType", [](Outs& o) { return telvoConnectionType(kSession, "device-1", &o.type); }},
        {"telvoRpcSetDefaultInterface", [](Outs& o) { return telvoRpcSetDefaultInterface(kSession, "<q/>", &o.text); }},
        {"telvoRpcSetInterface", [](Outs& o) { return telvoRpcSetInterface(kSession, "device-1", "<q/>", &o.text); }},
        {"telvoRpcInvoke", [](Outs& o) { return telvoRpcInvoke(kSession, kUrl, &o.text); }},
        {"telvoFetchUrl", [](Outs& o) { return telvoFetchUrl(kSession, kUrl, &o.text, &o.length, &o.mime); }},
        {"telvoSubmitPostData",
         [](Outs& o) {
             // The body goes with an explicit length: "a=1" has 3 characters, and the terminator
             // is not counted.
             return telvoSubmitPostData(kSession, kUrl, "a=1", 3, "application/x-www-form-urlencoded", &o.text,
                                        &o.length, &o.mime);
         }},
        {"telvoLookupExistingProfile", [](Outs& o) { return telvoLookupExistingProfile(&o.text); }},
        {"telvoLookupExistingProfile from C", [](Outs& o) { return c_lookup_existing_profile(&o.text); }},
        {"telvoCreateProfile", [](Outs&) { return telvoCreateProfile("a@example.com", "pw"); }},
        {"telvoCreateSelfSignedProfile", [](Outs&) { return telvoCreateSelfSignedProfile("profile-a", "pw"); }},
        {"telvoSignup", [](Outs&) { return telvoSignup("a@example.com", "pw"); }},
        {"telvoResetAccountPassword", [](Outs&) { return telvoResetAccountPassword("a@example.com"); }},
        {"telvoGetCertificates", [](Outs& o) { return telvoGetCertificates(&o.array, &o.count); }},
        {"telvoGetLocalDevices", [](Outs& o) { return telvoGetLocalDevices(&o.array, &o.count); }},
        {"telvoGetProtocolPrefixes", [](Outs& o) { return telvoGetProtocolPrefixes(&o.array, &o.count); }},
        {"telvoProbeNetwork", [](Outs&) { return telvoProbeNetwork(10, nullptr); }},
        {"telvoInstallDefaultStaticResources", [](Outs&) { return telvoInstallDefaultStaticResources(nullptr); }},
        {"telvoRegisterLogCallback", [](Outs&) { return telvoRegisterLogCallback(logLine); }},
        {"telvoStreamOpen", [](Outs& o) { return telvoStreamOpen(&o.stream, kSession, "device-1"); }},
        {"telvoStreamRead", [](Outs& o) { return telvoStreamRead(kStream, &o.text, &o.length); }},
        {"telvoStreamReadIntoBuf",
         [](Outs& o) { return telvoStreamReadIntoBuf(kStream, o.buffer, sizeof o.buffer, &o.length); }},
        {"telvoStreamWrite", [](Outs&) { return telvoStreamWrite(kStream, "abc", 3); }},
        {"telvoStreamClose", [](Outs&) { return telvoStreamClose(kStream); }},
        {"telvoStreamConnectionType", [](Outs& o) { return telvoStreamConnectionType(kStream, &o.type); }},
        {"telvoStreamSetOption",
         [](Outs&) {
             // The option value is passed by address and size, here a 32-bit integer of 4 bytes.
             // The local variable lives until the call has returned, which is all this row relies
             // on.
             int32_t ms = 10;
             return telvoStreamSetOption(kStream, TELVO_STREAM_OPTION_RECV_TIMEOUT, &ms, sizeof ms);
         }},
        {"telvoTunnelOpenTcp",
         [](Outs& o) { return telvoTunnelOpenTcp(&o.tunnel, kSession, 0, "device-1", "localhost", 80); }},
        {"telvoTunnelClose", [](Outs&) { return telvoTunnelClose(kTunnel); }},
        {"telvoTunnelInfo",
         [](Outs& o) { return telvoTunnelInfo(kTunnel, TELVO_TUNNEL_INFO_PORT, sizeof o.buffer, o.buffer); }},
        {"telvoTunnelSetRecvWindowSize", [](Outs&) { return telvoTunnelSetRecvWindowSize(kTunnel, 64); }},
        {"telvoTunnelSetSendWindowSize", [](Outs&) { return telvoTunnelSetSendWindowSize(kTunnel, 64); }},
        {"telvoAsyncInit", [](Outs& o) { return telvoAsyncInit(kSession, &o.resource, kUrl); }},
    };
    return calls;
}

// A null where a text, callback or out-parameter is required: 20, but a call that needs a
// started library answers 3 first.
struct NullCase {
    // One row for each missing argument rather than for each function: telvoFetchUrl has four, so
    // that every pointer is null once while the others are valid.
    const char* name;
    std::function<int()> run;
    // Holds 3 where the start-up check comes first and 20 where the function judges its arguments
    // without a started library, as telvoVersion does. The status after start-up is 20 in both
    // kinds.
    int beforeStartup;
    int afterStartup;
};

const std::vector<NullCase>& nullCases() {
    // These targets are static because the lambdas outlive this function. A lambda may name a
    // static variable without capturing it, whereas a reference to an ordinary local would dangle
    // once the table is returned. Their contents are not checked; they only supply valid
    // addresses.
    static int major, minor, count;
    static size_t length;
    static char* text;
    static char** array;
    static char buffer[16];
    static telvo_opaque_handle* session;
    static telvo_opaque_stream* stream;
    static telvo_opaque_tunnel* tunnel;
    static telvo_opaque_async_resource* resource;
    // Each row leaves out what its name says and keeps the rest valid, so the 20 can be traced to
    // that argument. A null buffer is wrong here because its length is not 0: telvoStreamWrite
    // with null and 5 is refused, while null and 0 stands in the list of permitted nulls. The
    // made-up handles also mean that, after start-up, the null argument must be reported ahead of
    // an unknown handle.
    static const std::vector<NullCase> cases = {
        {"telvoVersion major", [] { return telvoVersion(nullptr, &minor); }, 20, 20},
        {"telvoVersion minor", [] { return telvoVersion(&major, nullptr); }, 20, 20},
        {"telvoVersionString", [] { return telvoVersionString(nullptr); }, 20, 20},
        {"telvoSetOption name", [] { return telvoSetOption(nullptr, "de"); }, 20, 20},
        {"telvoSetOption value", [] { return telvoSetOption("language", nullptr); }, 20, 20},
        {"telvoSetApplicationName", [] { return telvoSetApplicationName(nullptr); }, 20, 20},
        {"telvoRemoveProfile", [] { return telvoRemoveProfile(nullptr); }, 20, 20},
        {"telvoGetFingerprint id", [] { return telvoGetFingerprint(nullptr, buffer); }, 20, 20},
        {"telvoGetFingerprint out", [] { return telvoGetFingerprint("profile-a", nullptr); }, 20, 20},
        {"telvoRegisterLogCallback", [] { return telvoRegisterLogCallback(nullptr); }, 3, 20},
        {"telvoOpenSession out", [] { return telvoOpenSession(nullptr, "guest", ""); }, 3, 20},
        {"telvoOpenSession id", [] { return telvoOpenSession(&session, nullptr, ""); }, 3, 20},
        {"telvoOpenSession password", [] { return telvoOpenSession(&session, "guest", nullptr); }, 3, 20},
        {"telvoOpenSessionBare", [] { return telvoOpenSessionBare(nullptr); }, 3, 20},
        {"telvoSetLocalConnectionPsk host", [] { return telvoSetLocalConnectionPsk(kSession, nullptr, kKey, kKey); }, 3, 20},
        {"telvoSetLocalConnectionPsk key id", [] { return telvoSetLocalConnectionPsk(kSession, "d", nullptr, kKey); }, 3, 20},
        {"telvoSetLocalConnectionPsk key", [] { return telvoSetLocalConnectionPsk(kSession, "d", kKey, nullptr); }, 3, 20},
        {"telvoGetSessionToken buffer", [] { return telvoGetSessionToken(kSession, nullptr, 44, &length); }, 3, 20},
        {"telvoGetSessionToken length", [] { return telvoGetSessionToken(kSession, buffer, 16, nullptr); }, 3, 20},
        {"telvoConnectionType host", [] { return telvoConnectionType(kSession, nullptr, nullptr); }, 3, 20},
        {"telvoRpcSetDefaultInterface", [] { return telvoRpcSetDefaultInterface(kSession, nullptr, &text); }, 3, 20},
        {"telvoRpcSetInterface host", [] { return telvoRpcSetInterface(kSession, nullptr, "<q/>", &text); }, 3, 20},
        {"telvoRpcSetInterface definition", [] { return telvoRpcSetInterface(kSession, "d", nullptr, &text); }, 3, 20},
        {"telvoRpcInvoke url", [] { return telvoRpcInvoke(kSession, nullptr, &text); }, 3, 20},
        {"telvoRpcInvoke out", [] { return telvoRpcInvoke(kSession, kUrl, nullptr); }, 3, 20},
        {"telvoFetchUrl url", [] { return telvoFetchUrl(kSession, nullptr, &text, &length, &text); }, 3, 20},
        {"telvoFetchUrl document", [] { return telvoFetchUrl(kSession, kUrl, nullptr, &length, &text); }, 3, 20},
        {"telvoFetchUrl length", [] { return telvoFetchUrl(kSession, kUrl, &text, nullptr, &text); }, 3, 20},
        {"telvoFetchUrl mime", [] { return telvoFetchUrl(kSession, kUrl, &text, &length, nullptr); }, 3, 20},
        {"telvoSubmitPostData body", [] { return telvoSubmitPostData(kSession, kUrl, nullptr, 3, "t", &text, &length, &text); }, 3, 20},
        {"telvoSubmitPostData type", [] { return telvoSubmitPostData(kSession, kUrl, "a", 1, nullptr, &text, &length, &text); }, 3, 20},
        {"telvoSubmitPostData mime", [] { return telvoSubmitPostData(kSession, kUrl, "a", 1, "t", &text, &length, nullptr); }, 3, 20},
        {"telvoLookupExistingProfile", [] { return telvoLookupExistingProfile(nullptr); }, 3, 20},
        {"telvoLookupExistingProfile from C", [] { return c_lookup_existing_profile(nullptr); }, 3, 20},
        {"telvoCreateProfile", [] { return telvoCreateProfile(nullptr, "pw"); }, 3, 20},
        {"telvoCreateSelfSignedProfile", [] { return telvoCreateSelfSignedProfile("profile-a", nullptr); }, 3, 20},
        {"telvoSignup", [] { return telvoSignup("a@example.com", nullptr); }, 3, 20},
        {"telvoResetAccountPassword", [] { return telvoResetAccountPassword(nullptr); }, 3, 20},
        {"telvoGetCertificates", [] { return telvoGetCertificates(nullptr, &count); }, 3, 20},
        {"telvoGetLocalDevices", [] { return telvoGetLocalDevices(&array, nullptr); }, 3, 20},
        {"telvoGetProtocolPrefixes", [] { return telvoGetProtocolPrefixes(nullptr, nullptr); }, 3, 20},
        {"telvoStreamOpen out", [] { return telvoStreamOpen(nullptr, kSession, "d"); }, 3, 20},
        {"telvoStreamOpen host", [] { return telvoStreamOpen(&stream, kSession, nullptr); }, 3, 20},
        {"telvoStreamRead", [] { return telvoStreamRead(kStream, nullptr, &length); }, 3, 20},
        {"telvoStreamReadIntoBuf", [] { return telvoStreamReadIntoBuf(kStream, nullptr, 16, &length); }, 3, 20},
        {"telvoStreamWrite", [] { return telvoStreamWrite(kStream, nullptr, 5); }, 3, 20},
        {"telvoStreamConnectionType", [] { return telvoStreamConnectionType(kStream, nullptr); }, 3, 20},
        {"telvoStreamSetOption", [] { return telvoStreamSetOption(kStream, TELVO_STREAM_OPTION_SEND_TIMEOUT, nullptr, 4); }, 3, 20},
        {"telvoTunnelOpenTcp out", [] { return telvoTunnelOpenTcp(nullptr, kSession, 0, "d", "h", 80); }, 3, 20},
        {"telvoTunnelOpenTcp host", [] { return telvoTunnelOpenTcp(&tunnel, kSession, 0, nullptr, "h", 80); }, 3, 20},
        {"telvoAsyncInit out", [] { return telvoAsyncInit(kSession, nullptr, kUrl); }, 3, 20},
        {"telvoAsyncInit url", [] { return telvoAsyncInit(kSession, &resource, nullptr); }, 3, 20},
        {"telvoAsyncSetPostData type", [] { return telvoAsyncSetPostData(kResource, nullptr, produce, nullptr); }, 20, 20},
        {"telvoAsyncSetPostData producer", [] { return telvoAsyncSetPostData(kResource, "t", nullptr, nullptr); }, 20, 20},
        {"telvoAsyncSetPostDataNoCb", [] { return telvoAsyncSetPostDataNoCb(kResource, nullptr); }, 20, 20},
        {"telvoAsyncPostData", [] { return telvoAsyncPostData(kResource, nullptr, 4); }, 20, 20},
        {"telvoAsyncFetch", [] { return telvoAsyncFetch(kResource, nullptr, nullptr); }, 20, 20},
        {"telvoAsyncFetchBlocking", [] { return telvoAsyncFetchBlocking(kResource, nullptr, nullptr); }, 20, 20},
        {"telvoGetAsyncData buffer", [] { return telvoGetAsyncData(kResource, nullptr, 8, &length); }, 20, 20},
        {"telvoGetAsyncData count", [] { return telvoGetAsyncData(kResource, buffer, 8, nullptr); }, 20, 20},
    };
    return cases;
}

// Pointers the interface allows to be null (alone, or with a length of 0).
const std::vector<Call>& optionalNulls() {
    // The counterpart to the null cases: a row belongs here if null is a legitimate value or if
    // its length is 0. The rows promise nothing about success, since most use handles that were
    // never opened.
    static const std::vector<Call> calls = {
        {"telvoSetStaticResourceDir", [](Outs&) { return telvoSetStaticResourceDir(nullptr); }},
        {"telvoInstallDefaultStaticResources", [](Outs&) { return telvoInstallDefaultStaticResources(nullptr); }},
        {"telvoSetBasestationAuthJson", [](Outs&) { return telvoSetBasestationAuthJson(kSession, nullptr); }},
        {"telvoRpcSetDefaultInterface", [](Outs&) { return telvoRpcSetDefaultInterface(kSession, "<q/>", nullptr); }},
        {"telvoRpcSetInterface", [](Outs&) { return telvoRpcSetInterface(kSession, "d", "<q/>", nullptr); }},
        {"telvoProbeNetwork", [](Outs&) { return telvoProbeNetwork(10, nullptr); }},
        {"telvoGetSessionToken", [](Outs& o) { return telvoGetSessionToken(kSession, nullptr, 0, &o.length); }},
        {"telvoSubmitPostData",
         [](Outs& o) { return telvoSubmitPostData(kSession, kUrl, nullptr, 0, "t", &o.text, &o.length, &o.mime); }},
        {"telvoStreamReadIntoBuf", [](Outs& o) { return telvoStreamReadIntoBuf(kStream, nullptr, 0, &o.length); }},
        {"telvoStreamWrite", [](Outs&) { return telvoStreamWrite(kStream, nullptr, 0); }},
        {"telvoStreamSetOption",
         [](Outs&) { return telvoStreamSetOption(kStream, TELVO_STREAM_OPTION_RECV_TIMEOUT, nullptr, 0); }},
        {"telvoTunnelOpenTcp", [](Outs& o) { return telvoTunnelOpenTcp(&o.tunnel, kSession, 0, "d", nullptr, 80); }},
        {"telvoTunnelInfo", [](Outs&) { return telvoTunnelInfo(kTunnel, TELVO_TUNNEL_INFO_STATE, 4, nullptr); }},
        {"telvoAsyncPostData", [](Outs&) { return telvoAsyncPostData(kResource, nullptr, 0); }},
        {"telvoGetAsyncData", [](Outs& o) { return telvoGetAsyncData(kResource, nullptr, 0, &o.length); }},
        {"telvoRegisterForProgressEvent", [](Outs&) { return telvoRegisterForProgressEvent(TELVO_PROGRESS_EVENT_NONE, nullptr); }},
    };
    return calls;
}

// Each test starts with a library that is not started and a fresh home directory.
class CInterface : public ::testing::Test {
protected:
    // Shutting down first clears whatever an earlier test left running; it answers 0 even if
    // nothing was started. A failed assertion here skips the test body, so no test runs without
    // its own directory.
    void SetUp() override {
        ASSERT_EQ(telvoShutdown(), 0);
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
        // path is valid only after the call. The local name hides the function pattern() within
        // this method.
        std::string pattern = (std::filesystem::temp_directory_path() / "telvo-api-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
    }
    void TearDown() override {
        // The library is stopped before its home directory goes, so it is not running while its
        // files are deleted. This is a non-fatal check, so the directory is removed even when
        // shutdown reports an error.
        EXPECT_EQ(telvoShutdown(), 0);
        // With an error code, remove_all reports a failure instead of throwing, and a leftover
        // directory does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    // Runs each call on its own freshly filled outputs and requires both the status and the
    // unchanged bytes. A refused call must leave even a null or a zero unwritten, because an
    // application may still hold its own values there.
    void expectUntouchedOutsAndStatus(const std::vector<Call>& calls, int expected) {
        for (const Call& call : calls) {
            SCOPED_TRACE(call.name);
            Outs outs = pattern();
            // A second image made the same way, not a copy taken after the call, so it shows the
            // state before it.
            const Outs before = pattern();
            EXPECT_EQ(call.run(outs), expected);
            EXPECT_EQ(std::memcmp(&outs, &before, sizeof outs), 0) << "an out-parameter was written";
        }
    }

    std::string home_;
};

TEST_F(CInterface, StatusTextsAreExact) {
    // The position in the array is the status code: index 3 is the text for a library that was not
    // started, index 20 the one for an illegal parameter. Spaces count too, such as the one at the
    // end of the text for code 8. The text for code 7 is two adjacent literals that form one
    // entry.
    const char* const texts[] = {
        "operation successful",
        "no user profile found in home directory",
        "could not read config file",
        "telvoStartup() was not invoked successfully as the first api function",
        "operation requires a valid session",
        "certificate or private key files could not be opened",
        "private key could not be decrypted with specified password",
        "could not login to portal to sign cert (invalid email/password for active portal (urlPortalDomain in "
        "config))",
        "portal failed when signing certificate request ",
        "could not save signed certificate",
        "could not sign up with specified email address as it is already in use",
        "could not sign up with specified email address as it is invalid",
        "no network available",
        "could not connect to specified host",
        "peer does not support streaming",
        "an invalid stream handle was specified",
        "data is pending",
        "buffer is full",
        "an unspecified error occurred, necessary to check logfile to find out what actually went wrong",
        "invalid tunnel",
        "illegal parameter",
        "invalid resource",
        "invalid stream option",
        "invalid Stream option argument",
        "the operation was aborted",
        "the stream was closed",
        "the operation failed with a detailed json error message",
    };
    // Guards the loop below against reading past the array. It also catches a lost comma, which
    // would silently join two texts into one and shift the codes after it.
    ASSERT_EQ(sizeof texts / sizeof texts[0], 27u);
    for (int code = 0; code < 27; ++code) {
        EXPECT_STREQ(telvoStatusStr(static_cast<telvo_status>(code)), texts[code]) << "status " << code;
        EXPECT_STREQ(c_status_str(code), texts[code]) << "status " << code << " from C";
    }
    // Ties names to numbers, which the loop cannot do because it casts plain integers: 18 is the
    // unspecified error in the table and 21 the invalid resource.
    EXPECT_EQ(TELVO_OK, 0);
    EXPECT_EQ(TELVO_FAILED, 18);
    EXPECT_EQ(TELVO_INVALID_RESOURCE, 21);
}

TEST_F(CInterface, UnknownStatusGivesTheEmptyText) {
    // 27 is the first number past the last text, and the negative values and both limits of int
    // would be far outside any table. An unknown code therefore has to be caught at both ends.
    for (int code : {27, 28, 1000, INT_MAX, -1, -26, INT_MIN}) {
        const char* text = telvoStatusStr(static_cast<telvo_status>(code));
        // Never null, so an application can print the result without checking it.
        ASSERT_NE(text, nullptr) << code;
        EXPECT_STREQ(text, "") << code;
    }
}

TEST_F(CInterface, VersionWithoutStartup) {
    // Starting from -1 makes an output that was not written visible. SetUp has shut the library
    // down, so the version must be available without start-up.
    int major = -1, minor = -1;
    EXPECT_EQ(telvoVersion(&major, &minor), 0);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 4);

    char* text = nullptr;
    ASSERT_EQ(telvoVersionString(&text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "4.4.0+24823");
    // The text belongs to the caller, who gives it back through telvoFree; this too works without
    // a started library.
    EXPECT_EQ(telvoFree(text), 0);
}

// Covers the three states in turn, the first being the one SetUp leaves behind. Releasing memory
// must not depend on start-up, since an application may still hold results after it has shut the
// library down.
TEST_F(CInterface, FreeAcceptsNullBeforeDuringAndAfterARun) {
    EXPECT_EQ(telvoFree(nullptr), 0);
    ASSERT_EQ(telvoStartup(home_.c_str()), 0);
    EXPECT_EQ(telvoFree(nullptr), 0);
    EXPECT_EQ(telvoFree(std::malloc(32)), 0);  // releases with the C allocator
    ASSERT_EQ(telvoShutdown(), 0);
    EXPECT_EQ(telvoFree(nullptr), 0);
}

// The handles in the table were never opened, so an answer of 3 also shows that the start-up check
// comes before any judgement of the handle.
TEST_F(CInterface, CallsBeforeStartupAnswer3AndWriteNothing) {
    expectUntouchedOutsAndStatus(sessionCalls(), TELVO_NOT_STARTED);
}

// The same calls after a complete run: shutdown must lead back to the state before the first
// start, not to one where calls get further.
TEST_F(CInterface, CallsAfterShutdownAnswer3AndWriteNothing) {
    ASSERT_EQ(telvoStartup(home_.c_str()), 0);
    ASSERT_EQ(telvoShutdown(), 0);
    expectUntouchedOutsAndStatus(sessionCalls(), TELVO_NOT_STARTED);
}

TEST_F(CInterface, NullParametersAnswer20AfterTheStartupCheck) {
    for (const NullCase& c : nullCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.beforeStartup) << "before start-up";
    }
    // The order matters: the first pass needs the stopped library from SetUp, the second the
    // started one. For example, telvoRegisterLogCallback with null gives 3 in the first and 20 in
    // the second.
    ASSERT_EQ(telvoStartup(home_.c_str()), 0);
    for (const NullCase& c : nullCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.afterStartup) << "after start-up";
    }
}

TEST_F(CInterface, OptionalPointersAreNotIllegal) {
    ASSERT_EQ(telvoStartup(home_.c_str()), 0);
    for (const Call& call : optionalNulls()) {
        SCOPED_TRACE(call.name);
        Outs outs = pattern();
        // Only 20 counts as a failure. The session, stream and tunnel do not exist, so many of
        // these calls may well fail with another status, and that is allowed here.
        EXPECT_NE(call.run(outs), TELVO_ILLEGAL_PARAMETER);
    }
}

TEST_F(CInterface, StartupTwiceAnswers0) {
    EXPECT_EQ(telvoStartup(home_.c_str()), 0);
    EXPECT_EQ(telvoStartup(home_.c_str()), 0);
    // The library is already running, so even a call without a home directory answers 0.
    EXPECT_EQ(telvoStartup(nullptr), 0);
}

TEST_F(CInterface, ShutdownWithoutStartupAnswers0) {
    // SetUp has already shut the library down, so this call too finds nothing to stop.
    EXPECT_EQ(telvoShutdown(), 0);
    EXPECT_EQ(telvoShutdown(), 0);
}

TEST_F(CInterface, StartupAgainAfterShutdown) {
    // The null URL serves as a probe: it gives 20 when the library runs and 3 when it does not,
    // without needing a session or a network. Starting null, the pointer also shows at the end
    // that none of the refused calls wrote to it.
    char* json = nullptr;
    ASSERT_EQ(telvoStartup(home_.c_str()), 0);
    // Past the start-up check, the missing URL is refused.
    EXPECT_EQ(telvoRpcInvoke(kSession, nullptr, &json), TELVO_ILLEGAL_PARAMETER);
    ASSERT_EQ(telvoShutdown(), 0);
    EXPECT_EQ(telvoRpcInvoke(kSession, nullptr, &json), TELVO_NOT_STARTED);
    ASSERT_EQ(telvoStartup(home_.c_str()), 0);
    EXPECT_EQ(telvoRpcInvoke(kSession, nullptr, &json), TELVO_ILLEGAL_PARAMETER);
    EXPECT_EQ(json, nullptr);
}

TEST_F(CInterface, ProgressEventsAreRefused) {
    // The answer is 18 rather than 3 although the library is not started, so this function does
    // not put the start-up check first. The callback is valid, which rules out a missing argument
    // as the reason.
    EXPECT_EQ(telvoRegisterForProgressEvent(TELVO_PROGRESS_EVENT_NONE, progress), TELVO_FAILED);
    ASSERT_EQ(telvoStartup(home_.c_str()), 0);
    EXPECT_EQ(telvoRegisterForProgressEvent(TELVO_PROGRESS_EVENT_NONE, progress), TELVO_FAILED);
}

// Both portal options end up in telvo_config.ini at the next start-up: a value holding a line
// break or another control character would add lines of the caller's choosing to it.
TEST_F(CInterface, PortalOptionsWithControlCharactersAreRefused) {
    ASSERT_EQ(telvoStartup(home_.c_str()), 0);
    // The first three values try a line feed, both characters together and a lone carriage return,
    // each followed by what would be a setting of its own. The others hold one control character
    // each, including 0x7f, which lies above the printable range and is missed by a test for
    // values below 0x20 alone.
    const char* const values[] = {"example.org\nsyslogHost=203.0.113.9", "example.org\r\nsyslogHost=203.0.113.9",
                                  "example.org\rsyslogHost=203.0.113.9", "ex\x01", "ex\x7f", "ex\x1b[2K"};
    for (const char* name : {"urlPortalDomain", "urlPortalHostName"}) {
        for (const char* value : values) {
            EXPECT_EQ(telvoSetOption(name, value), TELVO_ILLEGAL_PARAMETER) << name << " " << value;
        }
    }
    // An ordinary value has to pass, or the refusals above would prove little. It is also the last
    // value set, and so the one expected in the file.
    EXPECT_EQ(telvoSetOption("urlPortalDomain", "example.org"), TELVO_OK);
    ASSERT_EQ(telvoShutdown(), 0);
    // The second start is what brings the option into the file; reading it after the first would
    // not show the new value.
    ASSERT_EQ(telvoStartup(home_.c_str()), 0);
    std::ifstream in(home_ + "/telvo_config.ini");
    std::stringstream text;
    text << in.rdbuf();
    // The line break in front ties the match to the start of a line, and the space behind the
    // value shows that the value ends there. A commented-out setting would not match.
    EXPECT_NE(text.str().find("\nurlPortalDomain=example.org "), std::string::npos);
    EXPECT_EQ(text.str().find("203.0.113.9"), std::string::npos);
    // The setting that the refused values tried to add is still commented out and empty.
    EXPECT_NE(text.str().find("\n#syslogHost=\n"), std::string::npos);
}

// An empty directory means the user data directory, as a null one does: never the working
// directory (guest keys written wherever the application happens to run).
TEST_F(CInterface, InstallingResourcesWithoutADirectoryUsesTheUserDataDirectory) {
    ASSERT_EQ(telvoStartup(home_.c_str()), 0);
    const std::filesystem::path work = std::filesystem::path(home_) / "work";
    std::filesystem::create_directories(work);
    // The working directory belongs to the whole process, so it is remembered and set back before
    // the test ends. The checks in between are non-fatal for that reason: an early return would
    // leave later tests in a directory that TearDown removes.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(work);
    // The cast gives both elements the same type; from a bare nullptr and a string literal the
    // loop could not deduce one.
    for (const char* dir : {static_cast<const char*>(nullptr), ""}) {
        // Removing the directory before each round means that a guest key found afterwards was
        // written by this call, not by the start-up or the previous round.
        std::filesystem::remove_all(std::filesystem::path(home_) / "users");
        EXPECT_EQ(telvoInstallDefaultStaticResources(dir), TELVO_OK) << (dir ? "empty" : "null");
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home_) / "users/guest.key"));
    }
    std::filesystem::current_path(previous);
    // Checked once for both rounds: neither null nor the empty text may have left anything in the
    // directory that was current at the time.
    EXPECT_TRUE(std::filesystem::is_empty(work));
}

TEST_F(CInterface, ApplicationNameMustNotBeEmpty) {
    // The same two answers are expected before and after start-up, so the name is judged without
    // regard to the library's state. The empty text is refused with 20, just as null is in the
    // table of null cases.
    EXPECT_EQ(telvoSetApplicationName(""), TELVO_ILLEGAL_PARAMETER);
    EXPECT_EQ(telvoSetApplicationName("my-app"), TELVO_OK);
    ASSERT_EQ(telvoStartup(home_.c_str()), 0);
    EXPECT_EQ(telvoSetApplicationName(""), TELVO_ILLEGAL_PARAMETER);
    EXPECT_EQ(telvoSetApplicationName("my-app"), TELVO_OK);
}

}  // namespace
