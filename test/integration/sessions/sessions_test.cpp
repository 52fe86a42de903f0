// telvoOpenSession and the calls on a session, and the profile functions, through the C
// interface: profiles are made at test time in a temporary home directory; the client peer of a
// logged-in session is a recording stand-in registered as the process's client peer factory.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/client/api/telvo_client_api_singleton.h"
#include "app/client/api/telvo_client_facade.h"
#include "app/client/impl/session/network_probe.h"
#include "app/client/impl/session/session_interface.h"
#include "support/callback_lines.h"
#include "telvo_client_api.h"
#include "unit/crypto/crypto_test_support.h"
#include "unit/runtime/wait_for.h"
#include "unit/session/fake_client_peer.h"
#include "util/address_util.h"

namespace telvo::test {
namespace {

namespace fs = std::filesystem;

const char kUser[] = "ann@example.org";
const char kPassword[] = "ann-secret";

// Takes over the array and its strings: each string is copied and then freed, and the array goes
// last, after its terminator has been read. The array must not be null and has count + 1 slots, so
// with a count of 2 array[2] is the null one, and with 0 array[0] is.
std::vector<std::string> takeArray(char** array, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.emplace_back(array[i]);
        telvoFree(array[i]);
    }
    EXPECT_EQ(nullptr, array[count]);
    telvoFree(array);
    return out;
}

std::vector<std::string> certificates() {
    char** array = nullptr;
    // A failed call may leave the array null; it is then reported as an empty list, since
    // takeArray reads array[count] without a check of its own.
    int count = -1;
    EXPECT_EQ(TELVO_OK, telvoGetCertificates(&array, &count));
    return array != nullptr ? takeArray(array, count) : std::vector<std::string>();
}

// The first 16 bytes of the SHA-256 digest of the certificate's public key, read with OpenSSL.
std::array<unsigned char, 16> publicKeyDigest(const std::string& certificatePath) {
    // Stays all zero when the file cannot be opened or parsed, so a comparison with a real
    // fingerprint then fails instead of the helper crashing.
    std::array<unsigned char, 16> out{};
    FILE* file = std::fopen(certificatePath.c_str(), "r");
    if (file == nullptr) return out;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (certificate == nullptr) return out;
    // Borrowed from the certificate: it must not be freed by itself and is valid only until
    // X509_free.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    // A null pointer makes i2d_PublicKey allocate the buffer, hence the OPENSSL_free below. The
    // function encodes the bare key without the algorithm wrapper that i2d_PUBKEY adds, and the
    // digest depends on that choice.
    unsigned char* der = nullptr;
    const int length = i2d_PublicKey(key, &der);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(length), digest);
    // The digest has 32 bytes; out.size() limits the copy to the first 16.
    std::memcpy(out.data(), digest, out.size());
    OPENSSL_free(der);
    X509_free(certificate);
    return out;
}

// Needs a process in which the library is not running, so it stands outside the Sessions fixture,
// whose suite set-up starts it.
TEST(SessionsBeforeStartup, AnswerNotStarted) {
    telvo_opaque_handle* handle = nullptr;
    EXPECT_EQ(TELVO_NOT_STARTED, telvoOpenSession(&handle, kUser, kPassword));
    EXPECT_EQ(TELVO_NOT_STARTED, telvoOpenSessionBare(&handle));
    EXPECT_EQ(nullptr, handle);
    // A made-up handle value: the missing start-up is reported ahead of the invalid handle.
    EXPECT_EQ(TELVO_NOT_STARTED, telvoCloseSession(reinterpret_cast<telvo_opaque_handle*>(1)));
    EXPECT_EQ(TELVO_NOT_STARTED, telvoCreateSelfSignedProfile(kUser, kPassword));
    EXPECT_EQ(TELVO_NOT_STARTED, telvoRemoveProfile(kUser));
    char fingerprint[16] = {};
    EXPECT_EQ(TELVO_NOT_STARTED, telvoGetFingerprint(kUser, fingerprint));
    EXPECT_EQ(TELVO_NOT_STARTED, telvoProbeNetwork(10, "localhost"));
}

// The library, its home directory and the recording peers are shared by the whole suite, while
// profiles are per test: SetUp makes the one for kUser and TearDown removes all that are listed.
// Recorded peers and log lines pile up from test to test, so tests compare counts with an earlier
// value or look at the last peer.
class Sessions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir();
        peers_ = new FakeClientPeers();
        fs::create_directories(home_->path() + "/configuration");
        // Written before start-up, so the setting is there when the library starts; several tests
        // wait for particular log lines.
        writeFile(home_->path() + "/configuration/telvo_config.ini", "logSetting=*.all\n");
        ASSERT_EQ(TELVO_OK, telvoStartup(home_->path().c_str()));
        ASSERT_EQ(TELVO_OK, telvoRegisterLogCallback(&collectCallbackLine));
    }
    static void TearDownTestSuite() {
        // Shutdown joins the cleanup threads, which may still be stopping peers of closed
        // sessions, so the peers and the directory are deleted only afterwards.
        telvoShutdown();
        delete peers_;
        delete home_;
    }
    void SetUp() override {
        // Clears a behaviour set by an earlier test, such as the failing start-up in
        // LoginFailuresMapToStatuses.
        peers_->behave({});
        ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile(kUser, kPassword));
    }
    void TearDown() override {
        // The list is a copy taken once before the loop, so removing profiles does not disturb the
        // iteration.
        for (const std::string& id : certificates()) EXPECT_EQ(TELVO_OK, telvoRemoveProfile(id.c_str())) << id;
        // A check registered by a test may refer to locals of its body, which are gone by now; it
        // must not be left for the next test.
        setReachabilityCheck(nullptr);
    }

    // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
    // function that returns a handle. After a failed login the caller gets whatever the handle
    // holds, normally null.
    telvo_opaque_handle* open() {
        telvo_opaque_handle* handle = nullptr;
        EXPECT_EQ(TELVO_OK, telvoOpenSession(&handle, kUser, kPassword));
        EXPECT_NE(nullptr, handle);
        return handle;
    }

    static inline TempDir* home_ = nullptr;
    static inline FakeClientPeers* peers_ = nullptr;
};

TEST_F(Sessions, OpenWithAProfileStartsItsClientPeer) {
    // The peers of earlier tests are still counted, so only the growth by one tells that this
    // login made a peer.
    const size_t before = peers_->made().size();
    telvo_opaque_handle* handle = open();
    ASSERT_EQ(before + 1, peers_->made().size());
    auto peer = peers_->last();
    EXPECT_TRUE(peer->running());
    ASSERT_NE(nullptr, peer->certificate());
    EXPECT_EQ(0, peer->port) << "clientWebServicePort is 0 unless the application sets it";
    EXPECT_EQ(nullptr, peer->resolver);
    // Log lines reach the callback with a delay, so they are waited for.
    EXPECT_TRUE(telvo_test::waitFor([] { return linesContaining("Created new session, handle=") > 0; }));

    EXPECT_EQ(TELVO_OK, telvoCloseSession(handle));
    // The handle becomes invalid as soon as the first close returns, even if the peer is still
    // being stopped.
    EXPECT_EQ(TELVO_INVALID_SESSION, telvoCloseSession(handle));
    // Closed on a cleanup thread, not on the caller's.
    EXPECT_TRUE(telvo_test::waitFor([&] { return peer->stoppedAndWaited(); }));
}

TEST_F(Sessions, LoginFailuresMapToStatuses) {
    // The profile is looked up before the password matters: an id without a profile gives
    // TELVO_CERT_UNREADABLE even with the right password, and the lookup tells "ANN" from "ann".
    // Only a known id with a bad password gives TELVO_KEY_PASSWORD_WRONG.
    const struct {
        const char* name;
        const char* id;
        const char* password;
        int status;
    } cases[] = {
        {"unknown profile", "bob@example.org", kPassword, TELVO_CERT_UNREADABLE},
        {"wrong password", kUser, "wrong", TELVO_KEY_PASSWORD_WRONG},
        {"id differing in case", "ANN@example.org", kPassword, TELVO_CERT_UNREADABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case; an unchanged count shows that the credentials are checked
        // before a peer is made.
        const size_t before = peers_->made().size();
        telvo_opaque_handle* handle = nullptr;
        EXPECT_EQ(c.status, telvoOpenSession(&handle, c.id, c.password));
        EXPECT_EQ(nullptr, handle);
        EXPECT_EQ(before, peers_->made().size()) << "no client peer for a failed login";
    }
    FakeClientPeer::Behaviour cannotInit;
    // Here the credentials are right and the peer's own start-up fails. The caller sees only the
    // generic TELVO_FAILED, while the log keeps the reason 1000018 and the mapping to 18.
    cannotInit.initialiseReason = 1000018;
    peers_->behave(cannotInit);
    telvo_opaque_handle* handle = nullptr;
    EXPECT_EQ(TELVO_FAILED, telvoOpenSession(&handle, kUser, kPassword));
    EXPECT_EQ(nullptr, handle);
    EXPECT_TRUE(telvo_test::waitFor([] { return linesContaining("Login failed, errorCode: 1000018") > 0; }));
    EXPECT_TRUE(
        telvo_test::waitFor([] { return linesContaining("Event 1000018 mapped to generic TELVO_FAILED (18)") > 0; }));
}

TEST_F(Sessions, GuestOpensWithAnyPasswordOnceInstalled) {
    telvo_opaque_handle* handle = nullptr;
    // Must come before the install, and needs a home directory in which the guest profile is not
    // there yet.
    EXPECT_EQ(TELVO_CERT_UNREADABLE, telvoOpenSession(&handle, "guest", "whatever"));
    ASSERT_EQ(TELVO_OK, telvoInstallDefaultStaticResources(nullptr));
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&handle, "guest", "whatever"));
    EXPECT_EQ(TELVO_OK, telvoCloseSession(handle));
}

TEST_F(Sessions, TokenIsWrittenWithoutTerminator) {
    telvo_opaque_handle* handle = open();
    telvo_opaque_handle* other = nullptr;
    ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&other));

    char buffer[64];
    // The filler makes writes visible: a refused call must leave buffer[0] as it is, and a
    // successful one must not touch the byte after the token.
    std::memset(buffer, '#', sizeof buffer);
    size_t length = 0;
    // The token has 44 characters and needs no room for a terminator, so 43 is one too few and 44
    // is just enough. A refusal writes neither a part of the token nor a length.
    EXPECT_EQ(TELVO_FAILED, telvoGetSessionToken(handle, buffer, 43, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ('#', buffer[0]);
    ASSERT_EQ(TELVO_OK, telvoGetSessionToken(handle, buffer, 44, &length));
    ASSERT_EQ(44u, length);
    EXPECT_EQ('~', buffer[43]);
    EXPECT_EQ('#', buffer[44]);
    // The length is given explicitly, as there is no terminator to stop at.
    const std::string token(buffer, 44);

    char second[44];
    ASSERT_EQ(TELVO_OK, telvoGetSessionToken(handle, second, sizeof second, &length));
    // Asking again gives the same token: it belongs to the session and is not made per call.
    EXPECT_EQ(token, std::string(second, 44));
    ASSERT_EQ(TELVO_OK, telvoGetSessionToken(other, second, sizeof second, &length));
    EXPECT_NE(token, std::string(second, 44)) << "every session has its own key";

    // Every line of the calls so far has arrived once the last call's exit line has.
    EXPECT_TRUE(telvo_test::waitFor([] { return linesContaining("Exiting telvoGetSessionToken") >= 4; }));
    // The four exits waited for are the refused call, two successful ones on the first session and
    // one on the other. Without that wait, finding no line could just mean that the lines had not
    // arrived yet.
    EXPECT_EQ(0u, linesContaining(token)) << "the token is never logged";
    EXPECT_EQ(TELVO_OK, telvoCloseSession(handle));
    EXPECT_EQ(TELVO_INVALID_SESSION, telvoGetSessionToken(handle, buffer, sizeof buffer, &length));
    EXPECT_EQ(TELVO_OK, telvoCloseSession(other));
}

TEST_F(Sessions, PreSharedKeysArriveAsSixteenBytes) {
    telvo_opaque_handle* handle = open();
    // Fetched right after the login, while the last peer made is still the one of this session.
    auto peer = peers_->last();
    // Zero bytes first and inside: binary values, not C strings.
    const char keyId[16] = {0, 1, 2, 3, 0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Bytes above 0x7f are written as character literals, since a plain 0xff in braces does not
    // fit a signed char and would be rejected as a narrowing conversion.
    const char key[16] = {'\xff', 0, 'k', 'e', 'y', 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, '\x80'};
    ASSERT_EQ(TELVO_OK, telvoSetLocalConnectionPsk(handle, "device-1", keyId, key));
    ASSERT_EQ(1u, peer->keys().size());
    EXPECT_EQ("device-1", peer->keys()[0].host);
    EXPECT_EQ(0, std::memcmp(keyId, peer->keys()[0].keyId.data(), 16));
    EXPECT_EQ(0, std::memcmp(key, peer->keys()[0].key.data(), 16));

    telvo_opaque_handle* bare = nullptr;
    ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&bare));
    // A bare session is valid but has no client peer to take the key, hence TELVO_FAILED; the
    // closed handle below gives TELVO_INVALID_SESSION instead.
    EXPECT_EQ(TELVO_FAILED, telvoSetLocalConnectionPsk(bare, "device-1", keyId, key)) << "not logged in";
    EXPECT_EQ(TELVO_OK, telvoCloseSession(bare));
    EXPECT_EQ(TELVO_OK, telvoCloseSession(handle));
    EXPECT_EQ(TELVO_INVALID_SESSION, telvoSetLocalConnectionPsk(handle, "device-1", keyId, key));
}

TEST_F(Sessions, BasestationAuthJsonReplacesThePairsOrChangesNothing) {
    telvo_opaque_handle* handle = open();
    auto peer = peers_->last();
    typedef FakeClientPeer::AuthPairs Pairs;
    // The rows run in order on one peer and build on each other: each refused row expects the
    // pairs of the last accepted one. Scalars become text, so 5 turns into "5", true into "true"
    // and null into an empty string, while arrays and nested objects are refused. Both "{}" and a
    // null pointer clear the pairs, and the row between them puts one back so that the null has
    // something to clear.
    const struct {
        const char* json;
        int status;
        Pairs pairs;  // what the peer holds afterwards
    } cases[] = {
        {R"({"user":"ann","token":"t1"})", TELVO_OK, {{"token", "t1"}, {"user", "ann"}}},
        {R"({"n":5,"ok":true,"f":1.5,"z":null})", TELVO_OK, {{"f", "1.5"}, {"n", "5"}, {"ok", "true"}, {"z", ""}}},
        {"not json", TELVO_FAILED, {{"f", "1.5"}, {"n", "5"}, {"ok", "true"}, {"z", ""}}},
        {"[\"a\"]", TELVO_FAILED, {{"f", "1.5"}, {"n", "5"}, {"ok", "true"}, {"z", ""}}},
        {"\"text\"", TELVO_FAILED, {{"f", "1.5"}, {"n", "5"}, {"ok", "true"}, {"z", ""}}},
        {R"({"a":["x"]})", TELVO_FAILED, {{"f", "1.5"}, {"n", "5"}, {"ok", "true"}, {"z", ""}}},
        {R"({"a":{"b":"c"}})", TELVO_FAILED, {{"f", "1.5"}, {"n", "5"}, {"ok", "true"}, {"z", ""}}},
        {"{}", TELVO_OK, {}},
        {R"({"k":"v"})", TELVO_OK, {{"k", "v"}}},
        {nullptr, TELVO_OK, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json != nullptr ? c.json : "(null)");
        // The count of sets shows more than the pairs do: a refused text must not reach the peer
        // at all, not even to set the same pairs again.
        const int setsBefore = peer->authSets();
        EXPECT_EQ(c.status, telvoSetBasestationAuthJson(handle, c.json));
        EXPECT_EQ(setsBefore + (c.status == TELVO_OK ? 1 : 0), peer->authSets());
        EXPECT_EQ(c.pairs, peer->auth());
    }
    telvo_opaque_handle* bare = nullptr;
    ASSERT_EQ(TELVO_OK, telvoOpenSessionBare(&bare));
    EXPECT_EQ(TELVO_FAILED, telvoSetBasestationAuthJson(bare, "{}")) << "no client peer";
    EXPECT_EQ(TELVO_OK, telvoCloseSession(bare));
    EXPECT_EQ(TELVO_OK, telvoCloseSession(handle));
    EXPECT_EQ(TELVO_INVALID_SESSION, telvoSetBasestationAuthJson(handle, "{}"));
}

TEST_F(Sessions, ConnectionTypeKnowsOnlyConnectionsMadeBefore) {
    telvo_opaque_handle* handle = open();
    // Preset to a value no case here expects as an answer, so that a call that fails yet writes
    // its output is noticed.
    telvo_connection_type type = TELVO_CONNECTION_TYPE_RELAY_MICRO;
    EXPECT_EQ(TELVO_FAILED, telvoConnectionType(handle, "device-1", &type));
    EXPECT_EQ(TELVO_CONNECTION_TYPE_RELAY_MICRO, type);
    EXPECT_EQ(TELVO_INVALID_SESSION, telvoConnectionType(reinterpret_cast<telvo_opaque_handle*>(3), "d", &type));
    EXPECT_EQ(TELVO_OK, telvoCloseSession(handle));
}

// Finds no endpoints. The test below compares only which object reached the peer, not what it
// resolves.
class NoResolver : public ControllerResolver {
public:
    bool resolve(const std::string&, std::set<Endpoint>&) override { return false; }
};

TEST_F(Sessions, AnOverriddenResolverGoesToEveryLogin) {
    auto facade = TelvoClientApiSingleton<TelvoClientFacade>::accessInstance(false);
    auto resolver = std::make_shared<NoResolver>();
    // Takes effect for the logins that follow, two of them here, to show that the first does not
    // use it up.
    facade->overrideResolver(resolver);
    telvo_opaque_handle* first = open();
    EXPECT_EQ(resolver, peers_->last()->resolver);
    telvo_opaque_handle* second = open();
    EXPECT_EQ(resolver, peers_->last()->resolver);
    // Also puts the shared library back in its normal state: OpenWithAProfileStartsItsClientPeer
    // expects a peer without a resolver.
    facade->overrideResolver(nullptr);
    telvo_opaque_handle* third = open();
    EXPECT_EQ(nullptr, peers_->last()->resolver);
    for (auto* handle : {first, second, third}) EXPECT_EQ(TELVO_OK, telvoCloseSession(handle));
}

TEST_F(Sessions, SessionsOpenAndCloseOnManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Counted across the threads and checked once after the joins, so a single number covers all
    // 40 sessions (4 threads with 10 each). They log in with the same profile, so its files are
    // read by several threads at the same time.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                telvo_opaque_handle* handle = nullptr;
                if (telvoOpenSession(&handle, kUser, kPassword) != TELVO_OK) ++failures;
                char token[44];
                size_t length = 0;
                // Each session is used between opening and closing, so lookups by handle run while
                // other threads add and remove sessions.
                if (telvoGetSessionToken(handle, token, sizeof token, &length) != TELVO_OK) ++failures;
                if (telvoSetBasestationAuthJson(handle, R"({"a":"b"})") != TELVO_OK) ++failures;
                if (telvoCloseSession(handle) != TELVO_OK) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, failures.load());
}

// A device-connection cache holding one connection of a given kind.
class OneConnection : public SessionManager {
public:
    OneConnection(std::string host, int kind) : host_(std::move(host)), kind_(kind) {}
    // For another host the kind is left alone and the answer is false, which is how the library
    // learns that no connection is held.
    bool connectionKind(const std::string& host, int& kind) override {
        if (host != host_) return false;
        kind = kind_;
        return true;
    }

private:
    std::string host_;
    int kind_;
};

TEST_F(Sessions, ConnectionTypeReportsTheKindOfAHeldConnection) {
    auto facade = TelvoClientApiSingleton<TelvoClientFacade>::accessInstance(false);
    telvo_opaque_handle* handle = open();
    std::shared_ptr<SessionInterface> session;
    ASSERT_EQ(TELVO_OK, facade->getActiveSession(handle, session));
    // Several kinds share one public type: 1 and 2 are both relay, 3 and 4 both local. From 5 on
    // the type is unknown, yet the call succeeds, because a connection is held; only a host
    // without one gives TELVO_FAILED.
    const struct {
        int kind;
        telvo_connection_type type;
    } cases[] = {
        {0, TELVO_CONNECTION_TYPE_PEER_TO_PEER}, {1, TELVO_CONNECTION_TYPE_RELAY}, {2, TELVO_CONNECTION_TYPE_RELAY},
        {3, TELVO_CONNECTION_TYPE_LOCAL},        {4, TELVO_CONNECTION_TYPE_LOCAL}, {5, TELVO_CONNECTION_TYPE_UNKNOWN},
        {6, TELVO_CONNECTION_TYPE_UNKNOWN},      {99, TELVO_CONNECTION_TYPE_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Empties the slot so that this row's OneConnection is the one asked. With the object of
        // the previous row still in place, the row for kind 1 would be answered with kind 0.
        session->clearConnections();
        session->manager(SessionManagerSlot::deviceConnections,
                         [&] { return std::make_shared<OneConnection>("device-1", c.kind); });
        telvo_connection_type type = TELVO_CONNECTION_TYPE_RELAY_MICRO;
        EXPECT_EQ(TELVO_OK, telvoConnectionType(handle, "device-1", &type));
        EXPECT_EQ(c.type, type);
        // Set back to the marker, since the successful call has just overwritten it.
        type = TELVO_CONNECTION_TYPE_RELAY_MICRO;
        EXPECT_EQ(TELVO_FAILED, telvoConnectionType(handle, "device-2", &type));
        EXPECT_EQ(TELVO_CONNECTION_TYPE_RELAY_MICRO, type);
    }
    EXPECT_EQ(TELVO_OK, telvoCloseSession(handle));
}

TEST_F(Sessions, SelfSignedProfilesAreListedFingerprintedAndRemoved) {
    EXPECT_EQ(std::vector<std::string>{kUser}, certificates());
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("profile-b", "pw-b"));
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("profile-a", "pw-a"));
    // Listed by name and not by age: profile-b was made first but comes last. The lookup below
    // returns the first of this list.
    EXPECT_EQ((std::vector<std::string>{kUser, "profile-a", "profile-b"}), certificates());
    char* first = nullptr;
    ASSERT_EQ(TELVO_OK, telvoLookupExistingProfile(&first));
    EXPECT_STREQ(kUser, first);
    telvoFree(first);

    // One byte longer than a fingerprint, to catch a terminator or a longer digest being written.
    char fingerprint[17];
    std::memset(fingerprint, '#', sizeof fingerprint);
    ASSERT_EQ(TELVO_OK, telvoGetFingerprint("profile-a", fingerprint));
    // Computed from the stored certificate with OpenSSL alone, so the library's result is not
    // checked against its own code.
    const auto expected = publicKeyDigest(home_->path() + "/users/profile-a.crt");
    EXPECT_EQ(0, std::memcmp(expected.data(), fingerprint, 16));
    EXPECT_EQ('#', fingerprint[16]) << "exactly 16 bytes";

    // Made again: a new key replaces the old profile.
    ASSERT_EQ(TELVO_OK, telvoCreateSelfSignedProfile("profile-a", "pw-a2"));
    char again[16];
    ASSERT_EQ(TELVO_OK, telvoGetFingerprint("profile-a", again));
    // The fingerprint depends on the public key, so a different one proves a new key pair and not
    // just a new password on the old key.
    EXPECT_NE(0, std::memcmp(again, fingerprint, 16));
    telvo_opaque_handle* handle = nullptr;
    // The old password fails as a wrong password and not as an unknown profile: the replacement is
    // found, but opens only with its own.
    EXPECT_EQ(TELVO_KEY_PASSWORD_WRONG, telvoOpenSession(&handle, "profile-a", "pw-a"));
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&handle, "profile-a", "pw-a2"));
    EXPECT_EQ(TELVO_OK, telvoCloseSession(handle));

    EXPECT_EQ(TELVO_OK, telvoRemoveProfile("profile-a"));
    // Once removed, the profile is unknown to every call that takes its id, and the other profiles
    // stay listed.
    EXPECT_EQ(TELVO_CERT_UNREADABLE, telvoRemoveProfile("profile-a"));
    EXPECT_EQ(TELVO_CERT_UNREADABLE, telvoGetFingerprint("profile-a", again));
    EXPECT_EQ(TELVO_CERT_UNREADABLE, telvoOpenSession(&handle, "profile-a", "pw-a2"));
    EXPECT_EQ((std::vector<std::string>{kUser, "profile-b"}), certificates());
}

TEST_F(Sessions, ProfileCreationRefusals) {
    EXPECT_EQ(TELVO_CERT_UNREADABLE, telvoCreateSelfSignedProfile("profile-c", ""));
    EXPECT_EQ(TELVO_CERT_UNREADABLE, telvoCreateSelfSignedProfile("", "pw"));
    // The refused calls must leave nothing behind in the store that would be listed.
    EXPECT_EQ(std::vector<std::string>{kUser}, certificates());
}

TEST_F(Sessions, EmptyStoreHasNoProfiles) {
    ASSERT_EQ(TELVO_OK, telvoRemoveProfile(kUser));
    char** array = nullptr;
    int count = -1;
    ASSERT_EQ(TELVO_OK, telvoGetCertificates(&array, &count));
    EXPECT_EQ(0, count);
    // An empty list is still an allocated array holding just the terminator, so the caller frees
    // it like any other.
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(nullptr, array[0]);
    telvoFree(array);
    char* id = nullptr;
    EXPECT_EQ(TELVO_NO_PROFILE, telvoLookupExistingProfile(&id));
    // The pointer stays null, so there is nothing to free after TELVO_NO_PROFILE.
    EXPECT_EQ(nullptr, id);
}

TEST_F(Sessions, ProtocolPrefixesAreTheSkinsFolders) {
    const std::string skins = home_->path() + "/skins";
    // The home directory is shared by the suite, so the folder is removed first. A missing one is
    // no error, neither for remove_all nor for the library, which reports success with an empty
    // list.
    fs::remove_all(skins);
    char** array = nullptr;
    int count = -1;
    ASSERT_EQ(TELVO_OK, telvoGetProtocolPrefixes(&array, &count));
    EXPECT_TRUE(takeArray(array, count).empty());

    fs::create_directories(skins + "/http");
    fs::create_directories(skins + "/rtsp");
    ASSERT_EQ(TELVO_OK, telvoGetProtocolPrefixes(&array, &count));
    std::vector<std::string> names = takeArray(array, count);
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"http", "rtsp"}), names);
    fs::remove_all(skins);
}

TEST_F(Sessions, ProbeNetworkAsksTheRegisteredCheck) {
    // Guards the record in case the check is called on another thread than the test's.
    std::mutex mutex;
    std::vector<std::pair<std::string, long>> asked;
    setReachabilityCheck([&](const std::string& host, long limitMs) {
        std::lock_guard<std::mutex> lock(mutex);
        asked.emplace_back(host, limitMs);
        return host == "reachable.test";
    });
    EXPECT_EQ(TELVO_OK, telvoProbeNetwork(250, "reachable.test"));
    EXPECT_EQ(TELVO_NO_NETWORK, telvoProbeNetwork(10, "other.test"));
    EXPECT_EQ(TELVO_NO_NETWORK, telvoProbeNetwork(10, nullptr));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(3u, asked.size());
    // Host and limit reach the check unchanged, 250 being the milliseconds given to the call. The
    // check's answer alone decides the status: true gives TELVO_OK, false TELVO_NO_NETWORK.
    EXPECT_EQ((std::pair<std::string, long>("reachable.test", 250)), asked[0]);
    EXPECT_EQ(10, asked[1].second);
    EXPECT_FALSE(asked[2].first.empty()) << "a null host probes the configured portal host";
}

TEST_F(Sessions, LookupFindsTheSessionBehindAHandle) {
    auto facade = TelvoClientApiSingleton<TelvoClientFacade>::accessInstance(false);
    ASSERT_NE(nullptr, facade);
    telvo_opaque_handle* handle = open();
    std::shared_ptr<SessionInterface> session;
    ASSERT_EQ(TELVO_OK, facade->getActiveSession(handle, session));
    ASSERT_NE(nullptr, session);
    EXPECT_TRUE(session->isLoggedIn());
    char token[44];
    size_t length = 0;
    ASSERT_EQ(TELVO_OK, telvoGetSessionToken(handle, token, sizeof token, &length));
    // The token handed out by the C interface is the session's own key, and the session accepts it
    // as proof of login.
    EXPECT_EQ(std::string(token, 44), session->getSessionKey());
    EXPECT_TRUE(session->isLoggedIn(std::string(token, 44)));

    EXPECT_EQ(TELVO_OK, telvoCloseSession(handle));
    // Starts out pointing at the live session, so a null afterwards shows that the lookup cleared
    // it.
    std::shared_ptr<SessionInterface> gone = session;
    // An unknown handle is no error here: the call succeeds with a null session. getActiveSession
    // turns the same case into TELVO_INVALID_SESSION.
    EXPECT_EQ(TELVO_OK, facade->lookupSession(handle, gone));
    EXPECT_EQ(nullptr, gone) << "unknown at once after closing";
    EXPECT_EQ(TELVO_INVALID_SESSION, facade->getActiveSession(handle, gone));
    // A reference still held keeps the session object alive; its cleanup logs it out.
    EXPECT_TRUE(telvo_test::waitFor([&] { return !session->isLoggedIn(); }));
}

// A prepared session object handed to the container: owned by it from then on and closed with it.
class InjectedSession : public SessionInterface {
public:
    // Two separate flags tell an object that was closed and then destroyed from one that was only
    // dropped. They belong to the test and must outlive the object, which writes to them from its
    // destructor.
    InjectedSession(bool* closed, bool* destroyed) : closed_(closed), destroyed_(destroyed) {}
    ~InjectedSession() override { *destroyed_ = true; }
    void close() override { *closed_ = true; }

private:
    bool* closed_;
    bool* destroyed_;
};

TEST(SessionInjection, TheContainerOwnsAndClosesTheObject) {
    TempDir home;
    bool closed = false;
    bool destroyed = false;
    {
        // The block ends the test's use of the facade before the library is started, and likewise
        // before it is shut down further below.
        auto facade = TelvoClientApiSingleton<TelvoClientFacade>::accessInstance(false);
        // The raw pointer is given away here: the test must not delete it, whether or not the
        // library is running.
        facade->injectSession(reinterpret_cast<telvo_opaque_handle*>(new InjectedSession(&closed, &destroyed)));
    }
    EXPECT_TRUE(destroyed) << "before start-up the object is dropped, not leaked";
    // Dropping an object that was never taken in does not close it first.
    EXPECT_FALSE(closed);

    // The first object has set its destroyed flag, so both are reset before the second run.
    closed = destroyed = false;
    ASSERT_EQ(TELVO_OK, telvoStartup(home.path().c_str()));
    {
        auto facade = TelvoClientApiSingleton<TelvoClientFacade>::accessInstance(false);
        facade->injectSession(reinterpret_cast<telvo_opaque_handle*>(new InjectedSession(&closed, &destroyed)));
    }
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(TELVO_OK, telvoShutdown());  // joins the cleanup threads
    // The flags are plain bools that a cleanup thread may write, so closed and destroyed are read
    // only once the shutdown has joined those threads.
    EXPECT_TRUE(closed);
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace telvo::test
