// The connection factory and its pending requests, over a session and a client peer played by
// the test. The peer keeps the client peer's contract: it publishes the connect id through the
// connect data's handle and ends the connect with 7003 when that reports an abort.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/common/connection/connection_data.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/configuration_impl.h"
#include "comm/framing/framing.h"
#include "connection_test_support.h"
#include "support/log_capture.h"
#include "util/topic/telvo_topic_service.h"

namespace {

using namespace std::chrono_literals;
using telvo::ClientPeerConnectData;
using telvo::ConnectionData;
typedef std::chrono::steady_clock Clock;

// Waits for `ready` under `mutex`, at most `limit`.
template <typename Predicate>
bool waitFor(std::mutex& mutex, std::condition_variable& cv, Predicate ready, std::chrono::milliseconds limit = 5s) {
    // The predicate is tested before the first wait, so a notification sent earlier is not lost.
    // On a time-out the result is the predicate's last value, which makes the calling check fail
    // instead of hanging.
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, ready);
}

// Stands in for the client peer. The script of a test plays the connect on the thread that called
// connectTo(), while the test's own thread follows progress through the wait methods; the mutex
// guards what both sides touch.
class FakePeer : public telvo::ClientPeerInterface {
public:
    typedef std::function<ConnectionData::connect_t(FakePeer&, const std::shared_ptr<ClientPeerConnectData>&)> Script;

    ConnectionData::connect_t connectTo(const std::string& deviceId,
                                        const std::shared_ptr<ClientPeerConnectData>& data) override {
        {
            // The lock covers just the bookkeeping and is released before the script runs. Scripts
            // call publish() and waitForAbortOf(), which take the same mutex, so holding it across
            // the script would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            deviceIds_.push_back(deviceId);
            kept_ = data;
            entered_ = true;
        }
        changed_.notify_all();
        // Without a script the connect fails at once and leaves the event code untouched.
        return script_ ? script_(*this, data) : ConnectionData::FAILURE;
    }
    // An abort is only recorded here; nothing is interrupted. A script that should react has to
    // wait for the id with waitForAbortOf() and then end the connect itself.
    void abortConnection(unsigned id) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            aborted_.push_back(id);
        }
        changed_.notify_all();
    }

    // What the root automata does first; false: the connect must not run.
    bool publish(const std::shared_ptr<ClientPeerConnectData>& data, uint32_t id) {
        const auto handle = data->connectionHandle();
        // The id goes into the handle before published_ is set. A test that returns from
        // waitPublished() can therefore count on the abort finding the id. A record without a
        // handle just runs.
        const bool run = !handle || handle->publish(id);
        if (!run) data->setEventCode(7003);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // This is set even when the handle refused the id, so waitPublished() means that
            // publishing was tried, not that the connect may run.
            published_ = true;
        }
        changed_.notify_all();
        return run;
    }
    // Neither published_ nor entered_ is ever reset. The waits are meaningful for the first
    // connect of a peer; after that they return immediately.
    bool waitPublished() {
        return waitFor(mutex_, changed_, [&] { return published_; });
    }
    bool waitForAbortOf(unsigned id) {
        return waitFor(mutex_, changed_, [&] { return std::find(aborted_.begin(), aborted_.end(), id) != aborted_.end(); });
    }
    bool waitEntered() {
        return waitFor(mutex_, changed_, [&] { return entered_; });
    }
    // The lists are returned as copies taken under the lock, so a test can compare them while
    // another thread still adds entries.
    std::vector<std::string> deviceIds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return deviceIds_;
    }
    std::vector<unsigned> aborted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return aborted_;
    }
    // The peer shares ownership of the last record, which lets a test inspect it, or write to it,
    // after the factory call has returned.
    std::shared_ptr<ClientPeerConnectData> kept() {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_;
    }

    // Read without the lock, so a test has to set it before it starts the connect.
    Script script_;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> deviceIds_;
    std::vector<unsigned> aborted_;
    std::shared_ptr<ClientPeerConnectData> kept_;
    bool entered_ = false;
    bool published_ = false;
};

class FakeSession : public telvo::ConnectingSession {
public:
    bool isLoggedIn() override { return loggedIn_; }
    // A logged-out session gives out a null peer, in step with isLoggedIn(), so the peer's methods
    // cannot be reached through it.
    std::shared_ptr<telvo::ClientPeerInterface> connectingPeer() override {
        return loggedIn_ ? peer_ : std::shared_ptr<telvo::ClientPeerInterface>();
    }
    bool abortPendingConnection(unsigned id) override {
        // The throw comes before the login check, so throws_ wins over loggedIn_. False means no
        // session was active; true means the id was passed to the peer.
        if (throws_) throw std::runtime_error("peer gone");
        if (!loggedIn_) return false;
        peer_->abortConnection(id);
        return true;
    }

    std::atomic<bool> loggedIn_{true};
    std::atomic<bool> throws_{false};
    std::shared_ptr<FakePeer> peer_ = std::make_shared<FakePeer>();
};

class ConnectionFactoryTest : public testing::Test {
protected:
    void SetUp() override {
        // The built-in configuration comes first and the host is changed after it. The name ends
        // in the reserved domain "invalid", which does not resolve, so a probe cannot reach a real
        // host.
        telvo::test::useBuiltInConfiguration();
        setPortalHost("probe.unconfigured.invalid");  // nothing to probe unless a test says so
    }
    // The configuration instance is shared by the whole process, so a changed host would leak into
    // later tests if it were not put back here.
    void TearDown() override { setPortalHost(telvo::Configuration::instance->urlPortalHost(true)); }

    static void setPortalHost(const std::string& host) {
        telvo::Configuration::instance->impl().item(telvo::ck_urlPortalHost).setFromString(host);
    }
    static void setProbePort(uint16_t port) {
        telvo::Configuration::instance->impl().item(telvo::ck_probeServicePort).setFromString(std::to_string(port));
    }

    bool connect(std::shared_ptr<AbstractConnection>& connection, int& code, const std::string& device = "dev.test") {
        return factory_.createConnectionToHost(connection, device, code);
    }

    // Must stay declared before factory_, whose initializer uses it; members are initialized in
    // the order of declaration.
    std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
    telvo::FramingConnectionAdapterFactory factory_{session_};
};

TEST_F(ConnectionFactoryTest, ANotLoggedInSessionGetsNoConnectAttempt) {
    session_->loggedIn_ = false;
    telvo::test::ScopedCapture capture;
    std::shared_ptr<AbstractConnection> connection;
    int code = 0;
    EXPECT_FALSE(connect(connection, code));
    // The code starts at 0, so this also shows that the factory writes it on the early refusal,
    // before the peer is asked for anything.
    EXPECT_EQ(2000014, code);
    EXPECT_FALSE(connection);
    EXPECT_TRUE(session_->peer_->deviceIds().empty());
    EXPECT_TRUE(capture->contains("Tried to establish data connection on a closed Telvo connection"));
    // With nothing pending there is nothing to abort, and that counts as success.
    EXPECT_TRUE(factory_.abortPendingConnectionRequests());
}

TEST_F(ConnectionFactoryTest, AFailedConnectReportsItsCodeAndTheRootTimeOutReportsConnectTimeout) {
    struct Case {
        const char* name;
        int written;  // by the connect automata; -1 writes nothing
        int reported;
    };
    for (const Case& k : {Case{"automata wrote a failure", 1000023, 1000023},
                          Case{"root automata gave up waiting", -1, 1000026}}) {
        // The lambda refers to the case of this turn. It stays in the peer after the turn ends,
        // but is replaced before the next connect calls it.
        session_->peer_->script_ = [&](FakePeer& peer, const std::shared_ptr<ClientPeerConnectData>& data) {
            EXPECT_TRUE(peer.publish(data, 11));
            // A fresh record holds event code -1. When the script leaves it there, the factory
            // reports 1000026 in its place; a written code such as 1000023 passes through
            // unchanged.
            if (k.written != -1) data->setEventCode(k.written);
            return ConnectionData::FAILURE;
        };
        std::shared_ptr<AbstractConnection> connection;
        int code = 0;
        EXPECT_FALSE(connect(connection, code)) << k.name;
        EXPECT_EQ(k.reported, code) << k.name;
        EXPECT_FALSE(connection);
    }
    // A plain device id asks for an encrypted data phase.
    EXPECT_EQ(0, session_->peer_->kept()->requestedEncryption());
}

TEST_F(ConnectionFactoryTest, AnAbortBeforeTheConnectIdIsKnownIsNotLost) {
    // The peer has not taken an id yet when the abort comes; it takes one only after the abort
    // returned, and then finds the abort waiting in the handle.
    std::promise<void> abortReturned;
    // A script is a std::function and must be copyable. A plain future can only be moved, so the
    // shared form is captured instead.
    auto returned = abortReturned.get_future().share();
    session_->peer_->script_ = [returned](FakePeer& peer, const std::shared_ptr<ClientPeerConnectData>& data) {
        // The wait is bounded, so if the abort never returns the test fails after five seconds and
        // does not block.
        EXPECT_EQ(std::future_status::ready, returned.wait_for(5s));
        if (!peer.publish(data, 12)) return ConnectionData::FAILURE;
        data->setEventCode(0);
        return ConnectionData::UDP;  // the connect would have run to its end
    };
    std::shared_ptr<AbstractConnection> connection;
    int code = 0;
    std::thread caller([&] { EXPECT_FALSE(connect(connection, code)); });
    // The connect must have entered the peer before the abort is sent. Otherwise there might be no
    // pending request yet, and the abort would succeed without touching this connect.
    ASSERT_TRUE(session_->peer_->waitEntered());
    telvo::test::ScopedAllLevels levels({telvo::Log::CONNECTION});
    telvo::test::ScopedCapture capture;
    // The abort reports success although no id exists yet: the request is left in the handle. The
    // script is released only afterwards, its publish() is refused, and that path writes 7003.
    EXPECT_TRUE(factory_.abortPendingConnectionRequests());
    abortReturned.set_value();
    caller.join();
    EXPECT_EQ(7003, code);
    EXPECT_FALSE(connection);
    EXPECT_TRUE(capture->contains("Abort was requested before connection handle was initialized"));
    // The peer was never told to abort, since no id was known at that time. The refusal came
    // through the handle alone.
    EXPECT_TRUE(session_->peer_->aborted().empty());
}

TEST_F(ConnectionFactoryTest, AnAbortWhileTheConnectRunsStopsIt) {
    session_->peer_->script_ = [](FakePeer& peer, const std::shared_ptr<ClientPeerConnectData>& data) {
        EXPECT_TRUE(peer.publish(data, 42));
        // Blocks until the abort for id 42 arrives from the test's thread, so the connect is
        // certainly still running when it is aborted.
        EXPECT_TRUE(peer.waitForAbortOf(42));
        data->setEventCode(7003);
        return ConnectionData::FAILURE;
    };
    std::shared_ptr<AbstractConnection> connection;
    int code = 0;
    std::thread caller([&] { EXPECT_FALSE(connect(connection, code)); });
    ASSERT_TRUE(session_->peer_->waitPublished());
    const auto before = Clock::now();
    EXPECT_TRUE(factory_.abortPendingConnectionRequests());
    caller.join();
    // Five seconds is also the limit inside waitForAbortOf(). Finishing sooner shows that the
    // abort woke the script and not its time-out.
    EXPECT_LT(Clock::now() - before, 5s);
    EXPECT_EQ(7003, code);
    EXPECT_EQ(std::vector<unsigned>{42}, session_->peer_->aborted());
}

TEST_F(ConnectionFactoryTest, AConnectThatSucceedsAfterAnAbortIsDropped) {
    session_->peer_->script_ = [](FakePeer& peer, const std::shared_ptr<ClientPeerConnectData>& data) {
        EXPECT_TRUE(peer.publish(data, 43));
        EXPECT_TRUE(peer.waitForAbortOf(43));
        // The script goes on to a complete success, with a usable path, event code 0 and result
        // UDP. The abort is then the one thing that can turn the outcome into 7003 and keep the
        // connection null.
        data->connectedToUDevice(std::make_shared<telvo::test::FakeTransceiver>());
        data->setEventCode(0);
        return ConnectionData::UDP;
    };
    telvo::test::ScopedAllLevels levels({telvo::Log::BROWSER});
    telvo::test::ScopedCapture capture;
    std::shared_ptr<AbstractConnection> connection;
    int code = 0;
    std::thread caller([&] { EXPECT_FALSE(connect(connection, code)); });
    ASSERT_TRUE(session_->peer_->waitPublished());
    EXPECT_TRUE(factory_.abortPendingConnectionRequests());
    caller.join();
    EXPECT_EQ(7003, code);
    EXPECT_FALSE(connection);
    EXPECT_TRUE(capture->contains("Abort was requested during connectTo()"));
}

TEST_F(ConnectionFactoryTest, ASuccessWithoutAUsableFramingIsAConnectionError) {
    struct Case {
        const char* name;
        std::function<void(ClientPeerConnectData&)> path;
    };
    const Case cases[] = {
        {"no micro-device path and no relay", [](ClientPeerConnectData&) {}},
        {"micro device without tags over the relay only",
         [](ClientPeerConnectData& d) {
             d.addFallbackConnection(boost::shared_ptr<telvo::FallbackConnection>(new telvo::test::FakeFallbackConnection));
             d.connectedToUDevice(nullptr);
         }},
        {"legacy path without its connection", [](ClientPeerConnectData& d) { d.connectedToLegacyDevice(nullptr); }},
    };
    for (const Case& k : cases) {
        session_->peer_->script_ = [&](FakePeer& peer, const std::shared_ptr<ClientPeerConnectData>& data) {
            EXPECT_TRUE(peer.publish(data, 44));
            k.path(*data);
            // Each case reports full success, result TCP and code 0, so 1000009 has to come from
            // the factory when no framing can be made. A success code must not reach the caller
            // together with a null connection.
            data->setEventCode(0);
            return ConnectionData::TCP;
        };
        std::shared_ptr<AbstractConnection> connection;
        int code = 0;
        EXPECT_FALSE(connect(connection, code)) << k.name;
        EXPECT_EQ(1000009, code) << k.name;
        EXPECT_FALSE(connection);
    }
}

// Collects notifications as "topic=message" strings, so one comparison checks both parts. The list
// is locked because notifications may come from another thread than the one that waits.
class TopicRecorder : public telvo::ITelvoTopicListener {
public:
    void receiveNotification(const std::string& topic, const std::string& message) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(topic + "=" + message);
        }
        changed_.notify_all();
    }
    bool waitFor(const std::string& entry) {
        // The leading :: is needed: inside the class the plain name would find this member and not
        // the free function.
        return ::waitFor(mutex_, changed_, [&] { return std::find(seen_.begin(), seen_.end(), entry) != seen_.end(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

TEST_F(ConnectionFactoryTest, ASuccessfulConnectGivesANamedMicroDeviceConnectionAndTellsTheHistory) {
    auto recorder = std::make_shared<TopicRecorder>();
    // Subscribed before the connect starts, so that the notification cannot be missed.
    telvo::TelvoTopicService::accessInstance()->subscribe("topicConnectedToRemote", recorder);
    session_->peer_->script_ = [](FakePeer& peer, const std::shared_ptr<ClientPeerConnectData>& data) {
        EXPECT_TRUE(peer.publish(data, 45));
        // The framing takes its name from this TSI, which is how the adapter's framing is later
        // recognized as "(45.7.9)".
        data->setAdditional(telvo::TSI(45, 7, 9), 1, telvo::PeerCapability());
        data->connectedToUDevice(std::make_shared<telvo::test::FakeTransceiver>());
        telvo::MicroInfo info;
        info[telvo::MicroInfo::VERSION] = "3.1";
        data->setDeviceInfo(info);
        data->setLabel("direct path");
        data->setEventCode(0);
        return ConnectionData::UDP;
    };
    telvo::test::ScopedCapture capture;
    std::shared_ptr<AbstractConnection> connection;
    // An odd starting value, so that the check for 0 shows the factory really writes the code on
    // success.
    int code = -5;
    ASSERT_TRUE(connect(connection, code, "dev.ok.test"));
    EXPECT_EQ(0, code);
    ASSERT_TRUE(connection);
    EXPECT_EQ("(self)->TelvoServer", connection->getName());
    EXPECT_TRUE(connection->isOtherPeerMicroDevice());
    EXPECT_EQ("3.1", connection->microVersion());
    auto adapter = std::dynamic_pointer_cast<telvo::FramingConnectionAdapter>(connection);
    ASSERT_TRUE(adapter);
    EXPECT_EQ("(45.7.9)", adapter->framing()->name());
    EXPECT_TRUE(capture->contains("Connected to telvo host dev.ok.test: direct path"));
    EXPECT_TRUE(recorder->waitFor("topicConnectedToRemote=dev.ok.test"));
    // The topic service is a shared instance, so the recorder is taken out again and later tests
    // do not notify it.
    telvo::TelvoTopicService::accessInstance()->unsubscribe("topicConnectedToRemote", recorder);
    // Nothing pending any more; an abort now has nothing to do.
    EXPECT_TRUE(factory_.abortPendingConnectionRequests());
    connection->close();
}

TEST_F(ConnectionFactoryTest, TheRecordOutlivesTheCallForLateWrites) {
    session_->peer_->script_ = [](FakePeer& peer, const std::shared_ptr<ClientPeerConnectData>& data) {
        EXPECT_TRUE(peer.publish(data, 46));
        return ConnectionData::FAILURE;
    };
    std::shared_ptr<AbstractConnection> connection;
    int code = 0;
    EXPECT_FALSE(connect(connection, code));
    // The connect automata go on after the caller stopped waiting.
    auto late = session_->peer_->kept();
    ASSERT_TRUE(late);
    // Writing to the record now must be harmless and must not reach the caller. The caller's code
    // was fixed at return, so it stays 1000026 although the record now says 7003.
    late->setEventCode(7003);
    late->connectedToUDevice(nullptr);
    EXPECT_EQ(ClientPeerConnectData::U_REMOTE, late->state());
    EXPECT_EQ(1000026, code);
}

// The portal host is probed on a loopback port: `refusing` has no listener, otherwise one that
// accepts and stays silent.
class ProbedConnectTest : public ConnectionFactoryTest {
protected:
    void SetUp() override {
        ConnectionFactoryTest::SetUp();
        setPortalHost("127.0.0.1");
    }
    void TearDown() override {
        // The port is restored before the base class restores the host, undoing the changes in
        // reverse order.
        setProbePort(telvo::Configuration::instance->probeServicePort(true));
        ConnectionFactoryTest::TearDown();
    }
};

TEST_F(ProbedConnectTest, OnlyAPortalFoundUnreachableReplacesTheConnectsCode) {
    boost::asio::io_context io;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> silent;
    struct Case {
        const char* name;
        bool listening;  // else nothing listens: the probe fails at once
        int code;
    };
    for (const Case& k : {Case{"portal refuses", false, 2000049}, Case{"portal still silent", true, 1000025}}) {
        // Port 0 lets the system choose a free port, which is then read back for the probe. For
        // the refusing case the acceptor is closed right after that, leaving a port number on
        // which nothing listens.
        silent = std::make_unique<boost::asio::ip::tcp::acceptor>(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        setProbePort(silent->local_endpoint().port());
        if (!k.listening) silent.reset();
        telvo::test::ScopedAllLevels levels({telvo::Log::CONNECTION});
        telvo::test::ScopedCapture capture;
        session_->peer_->script_ = [&](FakePeer& peer, const std::shared_ptr<ClientPeerConnectData>& data) {
            EXPECT_TRUE(peer.publish(data, 47));
            // The connect lasts until the probe has its answer, or has reached the portal.
            if (silent) {
                boost::asio::ip::tcp::socket accepted(io);
                // accept() blocks until the probe has connected, so the connect cannot end before
                // the portal was reached.
                silent->accept(accepted);
            } else {
                // The probe's failure must be logged before the connect ends, because only a known
                // failure replaces the code. Both cases write 1000025: the refusing portal turns
                // it into 2000049, the silent one leaves it.
                EXPECT_TRUE(telvo::test::waitForLine(*capture, "Failure probing reachability of 127.0.0.1"));
            }
            data->setEventCode(1000025);
            return ConnectionData::FAILURE;
        };
        std::shared_ptr<AbstractConnection> connection;
        int code = 0;
        EXPECT_FALSE(connect(connection, code)) << k.name;
        EXPECT_EQ(k.code, code) << k.name;
    }
}

class PendingRequestTest : public testing::Test {
protected:
    std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
};

TEST_F(PendingRequestTest, AbortAfterCompletionSucceedsWithoutTheSession) {
    telvo::test::ScopedAllLevels levels({telvo::Log::CONNECTION});
    telvo::test::ScopedCapture capture;
    telvo::PendingConnectionRequest request(session_);
    EXPECT_TRUE(request.getConnectionHandle());
    request.complete();
    EXPECT_TRUE(request.isCompleted());
    // Completing a request also drops its handle, so callers that still need it must take their
    // own pointer first.
    EXPECT_FALSE(request.getConnectionHandle());
    EXPECT_TRUE(request.abort());
    EXPECT_TRUE(capture->contains("Abort requested on completed request"));
    // An abort after completion is answered with true but leaves no mark, and it does not go
    // through the session.
    EXPECT_FALSE(request.isAbortRequested());
}

TEST_F(PendingRequestTest, ASecondAbortRetriesAndFails) {
    telvo::PendingConnectionRequest request(session_);
    // The id is published straight into the handle, as a running connect would do, so the first
    // abort has something to pass on.
    request.getConnectionHandle()->publish(77);
    EXPECT_TRUE(request.abort());
    EXPECT_EQ(std::vector<unsigned>{77}, session_->peer_->aborted());
    EXPECT_TRUE(request.isAbortRequested());

    telvo::test::ScopedCapture capture;
    const auto before = Clock::now();
    // The second call ends like one that found no id: it spends at least 90 ms trying, logs that
    // and returns false. The peer still has a single abort, so id 77 is not aborted twice.
    EXPECT_FALSE(request.abort());
    EXPECT_GE(Clock::now() - before, 90ms);
    EXPECT_TRUE(capture->contains("Could not abort as connection handle was never initialized"));
    EXPECT_EQ(1u, session_->peer_->aborted().size());
}

TEST_F(PendingRequestTest, AbortWithoutAnActiveSessionOrWithAFailingOneFails) {
    {
        session_->loggedIn_ = false;
        telvo::test::ScopedCapture capture;
        telvo::PendingConnectionRequest request(session_);
        // Taken before the abort so the flag can be checked on the handle itself. Even though
        // abort() returns false, both the request and the handle remember it, and a later
        // publish() would be refused.
        const auto handle = request.getConnectionHandle();
        EXPECT_FALSE(request.abort());
        EXPECT_TRUE(capture->contains("abort() invoked but no session was active"));
        EXPECT_TRUE(request.isAbortRequested());
        EXPECT_TRUE(handle->abortRequested());
    }
    {
        session_->loggedIn_ = true;
        session_->throws_ = true;
        telvo::test::ScopedCapture capture;
        telvo::PendingConnectionRequest request(session_);
        // An id is needed for the abort to get as far as the session, which then throws. The
        // exception must not leave abort(); it is logged and becomes a false result.
        request.getConnectionHandle()->publish(5);
        EXPECT_FALSE(request.abort());
        EXPECT_TRUE(capture->contains("Run away exception in PendingConnectionRequest::abort()"));
    }
}

}  // namespace
