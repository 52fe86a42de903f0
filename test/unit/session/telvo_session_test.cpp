// The session against a recording client peer: login with a profile of a temporary store, the
// login failures and what they leave behind, logout and close, the managers and the key.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/client/impl/session/telvo_session.h"
#include "base/environment.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"
#include "support/log_capture.h"
#include "unit/crypto/crypto_test_support.h"
#include "unit/session/fake_client_peer.h"
#include "util/address_util.h"

namespace telvo {
namespace {

using test::FakeClientPeer;

const char kUser[] = "ann@example.org";
const char kPassword[] = "ann-secret";

class CountingManager : public SessionManager {
public:
    void clear() override { ++clears; }
    int clears = 0;
};

class StaticResolver : public ControllerResolver {
public:
    bool resolve(const std::string&, std::set<Endpoint>&) override { return false; }
};

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        Environment::accessInstance(false)->setTelvoUserDataDir(home_.path());
        CertificateStore store(home_.path());
        ASSERT_TRUE(store.initCertificateStore());
        CertListUser users(store, true);
        ASSERT_EQ(CertFileCache::ok, users.createSelfSignedKeyPair("", kUser, kPassword, 1));
    }

    bool login(const std::shared_ptr<TelvoSession>& session, const std::string& user, const std::string& password,
               int& ec, bool force = true) {
        return session->login(user, password, ec, force, resolver_, 0);
    }

    static int peerNumber(const std::shared_ptr<FakeClientPeer>& peer) {
        return std::stoi(peer->name.substr(std::string("clientpeer-").size()));
    }

    test::TempDir home_;
    test::FakeClientPeers peers_;
    std::shared_ptr<ControllerResolver> resolver_ = std::make_shared<StaticResolver>();
};

TEST_F(Session, LoginStartsAClientPeerWithTheUsersCertificate) {
    auto session = TelvoSession::create();
    int ec = -1;
    ASSERT_TRUE(session->login(kUser, kPassword, ec, true, resolver_, 8123));
    EXPECT_TRUE(session->isLoggedIn());
    auto peer = peers_.last();
    ASSERT_NE(nullptr, peer);
    EXPECT_EQ(peer, session->getClientPeer());
    EXPECT_EQ(0u, peer->name.rfind("clientpeer-", 0));
    EXPECT_EQ(resolver_, peer->resolver);
    EXPECT_EQ(8123, peer->port);
    ASSERT_NE(nullptr, peer->certificate());
    EXPECT_TRUE(peer->certificate()->hasPrivateKey());
    EXPECT_TRUE(peer->initialised());
    EXPECT_TRUE(peer->running());
    std::string email;
    session->getLastUsedEmail(email);
    EXPECT_EQ(kUser, email);
}

TEST_F(Session, FailedLoginsReportTheirCodeAndLeaveNoPeer) {
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        FakeClientPeer::Behaviour behaviour;
        bool peerMade;
        int expected;
        bool stopped;  // the failed peer was stopped and waited for
    };
    FakeClientPeer::Behaviour refuses;
    refuses.acceptCertificate = false;
    FakeClientPeer::Behaviour cannotInit;
    cannotInit.initialiseReason = 1000018;
    FakeClientPeer::Behaviour cannotRun;
    cannotRun.runs = false;
    const Case cases[] = {
        {"unknown user", "bob@example.org", kPassword, {}, true, 1000100, false},
        {"wrong password", kUser, "wrong", {}, true, 1000103, false},
        {"empty password", kUser, "", {}, true, 1000103, false},
        {"certificate refused", kUser, kPassword, refuses, true, 1000012, false},
        {"initialise fails", kUser, kPassword, cannotInit, true, 1000018, true},
        {"run fails", kUser, kPassword, cannotRun, true, 1000000, true},
        {"no client peer", kUser, kPassword, {}, false, 1000018, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peers_.behave(c.behaviour, c.peerMade);
        const size_t before = peers_.made().size();
        auto session = TelvoSession::create();
        int ec = 0;
        EXPECT_FALSE(login(session, c.user, c.password, ec));
        EXPECT_EQ(c.expected, ec);
        EXPECT_FALSE(session->isLoggedIn());
        EXPECT_EQ(nullptr, session->getClientPeer());
        std::string email;
        session->getLastUsedEmail(email);
        EXPECT_EQ(c.user, email);
        if (c.stopped) {
            ASSERT_EQ(before + 1, peers_.made().size());
            EXPECT_TRUE(peers_.last()->stoppedAndWaited());
        }
    }
}

TEST_F(Session, PeerNumbersCountCreatedPeersOnly) {
    auto first = TelvoSession::create();
    int ec = 0;
    ASSERT_TRUE(login(first, kUser, kPassword, ec));
    const int n = peerNumber(peers_.last());

    EXPECT_FALSE(login(TelvoSession::create(), "nobody", kPassword, ec));  // no certificate: no number
    FakeClientPeer::Behaviour refuses;
    refuses.acceptCertificate = false;
    peers_.behave(refuses);
    EXPECT_FALSE(login(TelvoSession::create(), kUser, kPassword, ec));  // refused: consumes one
    EXPECT_EQ(n + 1, peerNumber(peers_.last()));
    peers_.behave({});
    auto third = TelvoSession::create();
    ASSERT_TRUE(login(third, kUser, kPassword, ec));
    EXPECT_EQ(n + 2, peerNumber(peers_.last()));
}

TEST_F(Session, SecondLoginWithoutForceKeepsTheSession) {
    auto session = TelvoSession::create();
    int ec = 0;
    ASSERT_TRUE(login(session, kUser, kPassword, ec));
    auto peer = session->getClientPeer();
    ec = 42;
    EXPECT_TRUE(login(session, "bob@example.org", "x", ec, false));
    EXPECT_EQ(42, ec);
    EXPECT_EQ(peer, session->getClientPeer());
    std::string email;
    session->getLastUsedEmail(email);
    EXPECT_EQ(kUser, email);
}

TEST_F(Session, ForcedLoginLogsOutFirstAndAFailureLeavesItLoggedOut) {
    auto session = TelvoSession::create();
    int ec = 0;
    ASSERT_TRUE(login(session, kUser, kPassword, ec));
    auto old = peers_.last();
    EXPECT_FALSE(login(session, kUser, "wrong", ec));
    EXPECT_EQ(1000103, ec);
    EXPECT_TRUE(old->stoppedAndWaited());
    EXPECT_FALSE(session->isLoggedIn());
}

TEST_F(Session, GuestLogsInWithAnEmptyPasswordWhateverIsGiven) {
    // A guest profile whose key has no password, as the built-in one.
    test::TempDir pki;
    ASSERT_EQ(0, test::run(pki.path(), "openssl req -x509 -newkey rsa:1024 -nodes -keyout guest.key -out guest.crt "
                                       "-days 30 -subj /CN=guest 2>/dev/null")
                     .status);
    std::filesystem::copy_file(pki.file("guest.crt"), home_.file("users/guest.crt"));
    std::filesystem::copy_file(pki.file("guest.key"), home_.file("users/guest.key"));
    auto session = TelvoSession::create();
    int ec = 0;
    EXPECT_TRUE(login(session, "guest", "anything", ec)) << ec;
}

TEST_F(Session, LogoutStopsThePeerAndDropsTheDeviceConnections) {
    auto session = TelvoSession::create();
    EXPECT_FALSE(session->logout());
    int ec = 0;
    ASSERT_TRUE(login(session, kUser, kPassword, ec));
    auto peer = peers_.last();
    auto connections = std::make_shared<CountingManager>();
    auto tunnels = std::make_shared<CountingManager>();
    session->manager(SessionManagerSlot::deviceConnections, [&] { return connections; });
    session->manager(SessionManagerSlot::tunnels, [&] { return tunnels; });

    EXPECT_TRUE(session->logout());
    EXPECT_TRUE(peer->stoppedAndWaited());
    EXPECT_FALSE(session->isLoggedIn());
    EXPECT_EQ(1, connections->clears);
    EXPECT_EQ(0, tunnels->clears);
    EXPECT_EQ(nullptr, session->manager(SessionManagerSlot::deviceConnections, nullptr));
    EXPECT_EQ(tunnels, session->manager(SessionManagerSlot::tunnels, nullptr));
    EXPECT_FALSE(session->logout());
    // The session can log in again.
    ASSERT_TRUE(login(session, kUser, kPassword, ec));
    EXPECT_NE(peer, session->getClientPeer());
}

TEST_F(Session, ManagersAreMadeOnceAndReplacedAfterClearing) {
    auto session = TelvoSession::create();
    int made = 0;
    auto make = [&] {
        ++made;
        return std::make_shared<CountingManager>();
    };
    auto first = session->manager(SessionManagerSlot::deviceConnections, make);
    EXPECT_EQ(first, session->manager(SessionManagerSlot::deviceConnections, make));
    EXPECT_EQ(1, made);
    session->clearConnections();
    EXPECT_EQ(1, std::static_pointer_cast<CountingManager>(first)->clears);
    auto second = session->manager(SessionManagerSlot::deviceConnections, make);
    EXPECT_NE(first, second);
    EXPECT_EQ(2, made);
}

TEST_F(Session, CloseAndDestructionLogOutAndAreHarmlessTwice) {
    auto never = TelvoSession::create();
    never->close();
    never->close();
    EXPECT_FALSE(never->isLoggedIn());

    auto session = TelvoSession::create();
    int ec = 0;
    ASSERT_TRUE(login(session, kUser, kPassword, ec));
    auto peer = peers_.last();
    session->close();
    EXPECT_TRUE(peer->stoppedAndWaited());
    EXPECT_FALSE(session->isLoggedIn());
    session->close();
    EXPECT_EQ(1, peer->stops());

    auto dropped = TelvoSession::create();
    ASSERT_TRUE(login(dropped, kUser, kPassword, ec));
    auto droppedPeer = peers_.last();
    dropped.reset();
    EXPECT_TRUE(droppedPeer->stoppedAndWaited());
}

TEST_F(Session, PeerOperationsNeedALogin) {
    auto session = TelvoSession::create();
    std::array<uint8_t, 16> id{};
    std::array<uint8_t, 16> key{};
    EXPECT_FALSE(session->setLocalSharedSecret("dev", id, key));
    EXPECT_FALSE(session->abortPendingConnection(7));

    int ec = 0;
    ASSERT_TRUE(login(session, kUser, kPassword, ec));
    auto peer = peers_.last();
    // Zero bytes inside are part of the values.
    for (uint8_t i = 0; i < 16; ++i) {
        id[i] = static_cast<uint8_t>(i * 17);
        key[i] = static_cast<uint8_t>(255 - i * 3);
    }
    id[3] = 0;
    key[0] = 0;
    EXPECT_TRUE(session->setLocalSharedSecret("dev", id, key));
    ASSERT_EQ(1u, peer->keys().size());
    EXPECT_EQ("dev", peer->keys()[0].host);
    EXPECT_EQ(id, peer->keys()[0].keyId);
    EXPECT_EQ(key, peer->keys()[0].key);

    EXPECT_TRUE(session->abortPendingConnection(7));
    EXPECT_EQ(std::vector<unsigned>{7}, peer->aborted());
}

TEST_F(Session, AnAbortThatThrowsIsAFailure) {
    FakeClientPeer::Behaviour throwing;
    throwing.abortThrows = true;
    peers_.behave(throwing);
    auto session = TelvoSession::create();
    int ec = 0;
    ASSERT_TRUE(login(session, kUser, kPassword, ec));
    EXPECT_FALSE(session->abortPendingConnection(3));
}

TEST_F(Session, SessionKeyCheckNeverLogsAKey) {
    auto session = TelvoSession::create();
    const std::string key = session->getSessionKey();
    ASSERT_EQ(44u, key.size());
    EXPECT_EQ(key, session->getSessionKey());
    EXPECT_NE(key, TelvoSession::create()->getSessionKey());
    test::ScopedCapture capture;
    EXPECT_TRUE(session->checkSessionKey(key));
    const std::string wrong = TelvoSession::create()->getSessionKey();
    EXPECT_FALSE(session->checkSessionKey(wrong));
    EXPECT_EQ(1u, capture->count("session key check failed"));
    EXPECT_EQ(0u, capture->count(key));
    EXPECT_EQ(0u, capture->count(wrong));
    EXPECT_FALSE(session->isLoggedIn(key)) << "not logged in";
    int ec = 0;
    ASSERT_TRUE(login(session, kUser, kPassword, ec));
    EXPECT_TRUE(session->isLoggedIn(key));
    EXPECT_FALSE(session->isLoggedIn(wrong));
}

}  // namespace
}  // namespace telvo
