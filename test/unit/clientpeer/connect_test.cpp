// Connects through a running client peer against the simulated basestation and device over UDP
// on loopback: the device id 127.0.0.1 resolves to the basestation, whose port is the configured
// controller port. Local discovery and the WebSocket handshake are off; the STUN server is a
// loopback address where nothing listens.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <boost/make_shared.hpp>

#include "app/clientpeer/client_peer.h"
#include "app/clientpeer/clientpeer_messages.h"
#include "app/clientpeer/cp_connect_automata.h"
#include "app/clientpeer/cp_connect_base_automata.h"
#include "app/clientpeer/cp_root_automata.h"
#include "base/configuration.h"
#include "base/event.h"
#include "comm/fallback/fb_connection_context.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/local_connection/discovery_utility.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontext_cp_sp.h"
#include "comm/packet/header.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "framework/automatalist.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/basestation/basestation_websocket.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/local_device/sim_local_device.h"
#include "peers/device/device_handshake.h"
#include "support/handshake_pki.h"
#include "util/address_util.h"
#include "util/stun/stun_client.h"
#include "util/telvoendpoint.h"
#include "unit/config/test_dirs.h"
#include "support/loopback_only.h"

namespace telvo {
namespace {

using peers::Bytes;
using peers::Datagram;
using peers::UdpEndpoint;
using Clock = std::chrono::steady_clock;

constexpr const char* DEVICE_ID = "127.0.0.1";

struct World {
    static World& instance() {
        static World w;
        return w;
    }
    test::TempDir dir;
    test::HandshakePki pki{dir.path(), DEVICE_ID};
    CertificatePtr user = Certificate::createFromFileWithKey(pki.userCert, pki.userKey, "", true);
};

// The configuration for one basestation port, plus extra lines (later lines win). Reading a file
// keeps values the file does not name, so every key a test changes has its default here.
void configure(uint16_t basestationPort, const std::string& extra = "") {
    auto& w = World::instance();
    test::writeText(w.dir / "cfg/telvo_config.ini",
                    "controllerUDPPorts=" + std::to_string(basestationPort) +
                        "\ndisableLocalDiscovery=true\ndisableWebsocketHandshake=true\nstunServerDNS=127.0.0.1\n"
                        "disableUDPHandshake=false\nmaxConnectTimeCP=20000\ntimeoutCP=500\nmaxRetransSP=6\n" +
                        extra);
    ASSERT_TRUE(Configuration::instance->readConfigFile(w.dir / "cfg", true, ""));
}

// What the basestation does with one client datagram before the relay sees it.
// STRANGER_REFUSES: the first CP_REQ_SP is not served; a stranger on another port answers it
// with a refusal. STRANGER_ANSWERS: the basestation's first answer leaves from the stranger's
// port instead of its own. Either way the retransmitted request is served as usual.
enum class Basestation { RELAYS, SILENT, DROPS_CONNECT, STRANGER_REFUSES, STRANGER_ANSWERS };

// How the client reaches the basestation.
enum class Handshake { UDP, WEBSOCKET, WEBSOCKET_CLOSES, NONE };

struct Peers {
    explicit Peers(std::vector<std::string> deviceArgs = {}, Basestation mode = Basestation::RELAYS,
                   bool knowsDevice = true, Handshake handshake = Handshake::UDP)
        : device(options(std::move(deviceArgs))),
          deviceLoop("127.0.0.1", 0, [this](const Bytes& b, const UdpEndpoint& from) { return device.handle(b, from); }),
          relay(knowsDevice ? peers::BasestationRelay::devices_t{{DEVICE_ID, loopback(deviceLoop.port())}}
                            : peers::BasestationRelay::devices_t{}),
          coLoop("127.0.0.1", 0, [this, mode](const Bytes& b, const UdpEndpoint& from) {
              const bool fromClient = from.port() != deviceLoop.port();
              if (fromClient && b.size() > 8) seen(b[8]);
              if (mode == Basestation::SILENT && fromClient) return std::vector<Datagram>();
              if (mode == Basestation::DROPS_CONNECT && fromClient && b.size() > 8 && b[8] == Header::CP_CONN_SP)
                  return std::vector<Datagram>();
              if (mode == Basestation::STRANGER_REFUSES && fromClient && b.size() > 8 && b[8] == Header::CP_REQ_SP &&
                  !strangerActed.exchange(true)) {
                  for (auto& d : nobody.handle(b, from)) stranger.send(std::move(d));
                  return std::vector<Datagram>();
              }
              std::vector<Datagram> out = relay.handle(b, from);
              const bool toClient = std::any_of(out.begin(), out.end(),
                                                [this](const Datagram& d) { return d.to.port() != deviceLoop.port(); });
              if (mode == Basestation::STRANGER_ANSWERS && toClient && !strangerActed.exchange(true)) {
                  for (auto& d : out) stranger.send(std::move(d));
                  return std::vector<Datagram>();
              }
              return out;
          }) {
        stranger.start();
        deviceLoop.start();
        coLoop.start();
        if (handshake == Handshake::WEBSOCKET || handshake == Handshake::WEBSOCKET_CLOSES) {
            // The WebSocket server reads the configuration as it starts: when it is the program's
            // first, nothing has been read yet. Its port is known only once it runs.
            configure(coLoop.port());
            websocket = std::make_unique<peers::BasestationWebsocket>(
                relay, coLoop, "127.0.0.1", 0,
                handshake == Handshake::WEBSOCKET ? peers::BasestationWebsocket::Fault::none
                                                  : peers::BasestationWebsocket::Fault::closeConnection);
        }
        configure(coLoop.port(), handshakeLines(handshake));
    }
    ~Peers() {
        websocket.reset();
        coLoop.stop();
        deviceLoop.stop();
        stranger.stop();
    }

    std::string handshakeLines(Handshake handshake) const {
        switch (handshake) {
        case Handshake::UDP:
            return "";
        case Handshake::NONE:
            return "disableUDPHandshake=true\n";
        default:
            return "disableUDPHandshake=true\ndisableWebsocketHandshake=false\nwebsocketHandshakePort=" +
                   std::to_string(websocket->port()) + "\n";
        }
    }

    static UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port); }
    static peers::DeviceOptions options(std::vector<std::string> extra) {
        auto& w = World::instance();
        std::vector<std::string> args{"--cert=" + w.pki.deviceCert, "--key=" + w.pki.deviceKey, "--roots=" + w.pki.caCert,
                                      "--gateway=127.0.0.1:9"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        auto o = peers::DeviceOptions::parse(args, error);
        if (!o) throw std::runtime_error(error);
        return *o;
    }

    void seen(uint8_t type) {
        std::lock_guard<std::mutex> lock(mutex);
        ++received[type];
        changed.notify_all();
    }
    // Waits until the basestation got a client datagram of that type.
    bool waitFor(uint8_t type, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return received[type] > 0; });
    }
    int count(uint8_t type) {
        std::lock_guard<std::mutex> lock(mutex);
        return received[type];
    }

    peers::DeviceHandshake device;
    peers::UdpPeerLoop deviceLoop;
    peers::BasestationRelay relay;
    // Knows no device: its answers are refusals.
    peers::BasestationRelay nobody{peers::BasestationRelay::devices_t{}};
    // Another port of the same host, silent unless the basestation's mode makes it speak.
    peers::UdpPeerLoop stranger{"127.0.0.1", 0, [](const Bytes&, const UdpEndpoint&) { return std::vector<Datagram>(); }};
    std::atomic<bool> strangerActed{false};
    peers::UdpPeerLoop coLoop;
    std::unique_ptr<peers::BasestationWebsocket> websocket;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<uint8_t, int> received;
};

// Stands in for the resolver an application overrides: keeps every name asked for and answers
// with the addresses it was given, so no lookup of a connect leaves the machine.
class RecordingResolver : public ControllerResolver {
public:
    explicit RecordingResolver(std::vector<std::string> answer = {}) : answer_(std::move(answer)) {}
    bool resolve(const std::string& host, std::set<Endpoint>& endpoints) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.push_back(host);
            changed_.notify_all();
        }
        for (const auto& a : answer_) endpoints.insert(Endpoint(UdpEndpoint(boost::asio::ip::make_address(a), 5566)));
        return !endpoints.empty();
    }
    // Waits until the resolver was asked for that name.
    bool waitFor(const std::string& host, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return std::count(asked_.begin(), asked_.end(), host) > 0; });
    }
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    const std::vector<std::string> answer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> asked_;
};

std::shared_ptr<ClientPeer> runningPeer(boost::shared_ptr<RecordingResolver> resolver = boost::make_shared<RecordingResolver>()) {
    auto& w = World::instance();
    auto peer = ClientPeer::create("clientpeer-connect", nullptr, resolver, 0);
    peer->rootStore().insert(Certificate::createFromFile(w.pki.caCert, true));
    EXPECT_TRUE(peer->setCertificate(w.user));
    int reason = 0;
    EXPECT_TRUE(peer->initialise(reason)) << reason;
    EXPECT_TRUE(peer->run());
    return peer;
}

// Stands where the connect-base automata would and keeps the remote attempt's result.
class ResultCatcher : public Automata {
public:
    ResultCatcher(Application* application, uint32_t id) : Automata(application, clientpeer::connectBaseId(id)) {}
    void event(boost::shared_ptr<Message> message) override {
        if (auto ended = boost::dynamic_pointer_cast<CpRemoteConnectEnded>(message)) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!done_) {
                done_ = true;
                result_.set_value(ended);
            }
        }
    }
    std::future<boost::shared_ptr<CpRemoteConnectEnded>> future() { return result_.get_future(); }

private:
    std::mutex mutex_;
    bool done_ = false;
    std::promise<boost::shared_ptr<CpRemoteConnectEnded>> result_;
};

struct RemoteRun {
    boost::shared_ptr<CpRemoteConnectEnded> result;
    Clock::duration took;
};

RemoteRun runRemoteAttempt(ClientPeer& peer, uint32_t id) {
    auto catcher = boost::shared_ptr<ResultCatcher>(new ResultCatcher(&peer, id));
    auto future = catcher->future();
    peer.automataList()->insertAutomata(catcher);
    boost::shared_ptr<ClientPeerConnectAutomata> remote(
        new ClientPeerConnectAutomata(&peer, DEVICE_ID, id, World::instance().user, 2));
    remote->context()->setRetransmission(remote->context()->doublingLimit(),
                                         uint32_t(Configuration::instance->timeoutCP(false)),
                                         uint32_t(Configuration::instance->maxRetransSP(false)));
    remote->context()->resetRetransmit();
    peer.automataList()->insertAutomata(remote);
    const auto start = Clock::now();
    remote->startConnect();
    RemoteRun run;
    if (future.wait_for(std::chrono::seconds(15)) == std::future_status::ready) run.result = future.get();
    run.took = Clock::now() - start;
    return run;
}

struct RemoteCase {
    const char* name;
    std::vector<std::string> deviceArgs;
    Basestation mode;
    bool knowsDevice;
    int result;
    Handshake handshake = Handshake::UDP;
};

class RemoteAttempt : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteAttempt, EndsWithTheResultOfTheHandshake) {
    const auto& c = GetParam();
    Peers peers(c.deviceArgs, c.mode, c.knowsDevice, c.handshake);
    // Short handshake schedule where a party stays silent: it is given up within a second. Where
    // every party answers, the usual schedule: a short one would give up on an answer that a
    // loaded machine delays by a few hundred milliseconds.
    const bool silentParty = c.mode == Basestation::SILENT || c.mode == Basestation::DROPS_CONNECT;
    configure(peers.coLoop.port(),
              peers.handshakeLines(c.handshake) + (silentParty ? "timeoutCP=100\nmaxRetransSP=2\n" : ""));
    auto peer = runningPeer();
    const auto run = runRemoteAttempt(*peer, 5000 + ::testing::UnitTest::GetInstance()->random_seed() % 1000);
    ASSERT_TRUE(run.result) << "no result";
    EXPECT_EQ(c.result, run.result->result);
    // Every outcome comes from an event, well before the connect's 20 s limit.
    EXPECT_LT(run.took, std::chrono::seconds(5));
    if (c.result == 0) {
        ASSERT_TRUE(run.result->context);
        EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, run.result->context->state_);
        EXPECT_TRUE(run.result->cryptoHelper);
        EXPECT_EQ(1u, run.result->fallbacks.size());
    } else {
        EXPECT_FALSE(run.result->context);
        EXPECT_FALSE(run.result->cryptoHelper);
        EXPECT_TRUE(run.result->fallbacks.empty());
    }
    EXPECT_TRUE(run.result->stunClient);
    // A statistics report may go only where this attempt sent its handshake: the basestation's UDP
    // port, or nowhere when the handshake went over the WebSocket.
    if (c.handshake == Handshake::UDP) {
        ASSERT_EQ(1u, run.result->basestationEndpoints.size());
        EXPECT_EQ(Peers::loopback(peers.coLoop.port()), run.result->basestationEndpoints[0].endpointUdp());
    } else {
        EXPECT_TRUE(run.result->basestationEndpoints.empty());
    }
    peer->stop(false);
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, RemoteAttempt,
    ::testing::Values(
        RemoteCase{"connects", {}, Basestation::RELAYS, true, 0},
        // The device's certificate chains to a root this client does not trust.
        RemoteCase{"untrusted_device_certificate",
                   {"--cert=" + World::instance().pki.strangerCert, "--key=" + World::instance().pki.strangerKey},
                   Basestation::RELAYS, true, 1000014},
        // A trusted certificate made out to a group the device id is not in.
        RemoteCase{"certificate_for_another_id",
                   {"--cert=" + World::instance().pki.groupCert, "--key=" + World::instance().pki.groupKey},
                   Basestation::RELAYS, true, 1000013},
        RemoteCase{"device_refuses_the_client", {"--refuse=2"}, Basestation::RELAYS, true, 1000011},
        // A data suite this client cannot key: no connection whose every send would fail.
        RemoteCase{"device_offers_no_usable_suite", {"--code=4618"}, Basestation::RELAYS, true, 1000020},
        RemoteCase{"basestation_knows_no_such_device", {}, Basestation::RELAYS, false, 1000010},
        RemoteCase{"silent_basestation", {}, Basestation::SILENT, true, 1000023},
        RemoteCase{"connect_request_unanswered", {}, Basestation::DROPS_CONNECT, true, 1000025},
        // Answers to CP_REQ_SP count only from where it was sent.
        RemoteCase{"refusal_from_an_unaddressed_port", {}, Basestation::STRANGER_REFUSES, true, 0},
        RemoteCase{"answer_from_an_unaddressed_port", {}, Basestation::STRANGER_ANSWERS, true, 0},
        RemoteCase{"over_the_handshake_websocket", {}, Basestation::RELAYS, true, 0, Handshake::WEBSOCKET},
        // The only path closes before an answer: the attempt ends at once instead of waiting
        // for the connect's time limit; so it does when there is no path at all.
        RemoteCase{"handshake_websocket_closes", {}, Basestation::RELAYS, true, 1000023, Handshake::WEBSOCKET_CLOSES},
        RemoteCase{"no_handshake_path", {}, Basestation::RELAYS, true, 1000023, Handshake::NONE}),
    [](const ::testing::TestParamInfo<RemoteCase>& i) { return std::string(i.param.name); });

// A device that announces no data suite is refused on its CP_REQ_SP answer: no CP_CONN_SP goes
// out for a connection that could never be keyed.
TEST(RemoteAttemptSuite, ACapabilityWithoutCodesIsRefusedAtOnce) {
    Peers peers({"--code=0", "--no-oaep"});
    configure(peers.coLoop.port(), "timeoutCP=100\nmaxRetransSP=2\n");
    auto peer = runningPeer();
    const auto run = runRemoteAttempt(*peer, 6000 + ::testing::UnitTest::GetInstance()->random_seed() % 1000);
    ASSERT_TRUE(run.result) << "no result";
    EXPECT_EQ(Event::ENCRYPTION_MISMATCH, run.result->result);
    EXPECT_EQ(0, peers.count(Header::CP_CONN_SP));
    peer->stop(false);
}

// The NAT analysis of a connect asks the client peer's resolver, not the system's, whether the
// network synthesizes IPv6 addresses; whatever it answers, the connect itself goes on as before.
struct Nat64Case {
    const char* name;
    std::vector<std::string> answer;
    bool present;
    bool predictable;
};

class ConnectNat64 : public ::testing::TestWithParam<Nat64Case> {};

TEST_P(ConnectNat64, TheLookupGoesToThePeersResolver) {
    const auto& c = GetParam();
    Peers peers;
    configure(peers.coLoop.port());
    auto resolver = boost::make_shared<RecordingResolver>(c.answer);
    auto peer = runningPeer(resolver);
    const auto run = runRemoteAttempt(*peer, 7000 + ::testing::UnitTest::GetInstance()->random_seed() % 1000);
    ASSERT_TRUE(run.result) << "no result";
    EXPECT_EQ(0, run.result->result);
    EXPECT_TRUE(resolver->waitFor("ipv4only.arpa", std::chrono::seconds(1)));
    const auto asked = resolver->asked();
    EXPECT_EQ(1, std::count(asked.begin(), asked.end(), "ipv4only.arpa")) << "one lookup per analysis";
    ASSERT_TRUE(run.result->stunClient);
    const auto nat64 = run.result->stunClient->getStunResult().nat64;
    EXPECT_EQ(c.present, nat64.present);
    EXPECT_EQ(c.predictable, nat64.prefixPredictable);
    peer->stop(false);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectNat64,
    ::testing::Values(Nat64Case{"nothing", {}, false, false},
                      Nat64Case{"only_ipv4", {"192.0.0.170"}, false, false},
                      Nat64Case{"synthesized", {"64:ff9b::c000:aa", "64:ff9b::c000:ab"}, true, true}),
    [](const ::testing::TestParamInfo<Nat64Case>& i) { return std::string(i.param.name); });

struct ConnectRun {
    ConnectionData::connect_t result;
    std::shared_ptr<ClientPeerConnectData> data;
    Clock::duration took;
};

ConnectRun connect(ClientPeer& peer, const std::shared_ptr<ConnectionHandle>& handle) {
    ConnectRun run;
    run.data = std::make_shared<ClientPeerConnectData>(nullptr, handle);
    const auto start = Clock::now();
    run.result = peer.connectTo(DEVICE_ID, run.data);
    run.took = Clock::now() - start;
    return run;
}

TEST(Connect, ReachesTheDeviceThroughTheBasestationAndKeepsWhatTheConnectFound) {
    Peers peers;
    configure(peers.coLoop.port());
    auto peer = runningPeer();
    auto handle = std::make_shared<ConnectionHandle>();
    const auto run = connect(*peer, handle);
    // The device is a micro device with UDP: the NAT analysis's socket carries the direct path,
    // and the relay connection is the fallback.
    EXPECT_EQ(ConnectionData::UDP, run.result);
    EXPECT_EQ(ClientPeerConnectData::U_DIRECT, run.data->state());
    EXPECT_TRUE(run.data->transceiver());
    EXPECT_EQ(0, run.data->eventCode());
    EXPECT_NE(0u, handle->id());
    EXPECT_EQ(handle->id(), run.data->tsi().cp);
    EXPECT_NE(0u, run.data->tsi().sp);
    EXPECT_TRUE(run.data->cryptoHelper());
    EXPECT_EQ(1u, run.data->fallbackConnections().size());
    // The device's state is read once its loop has stopped.
    peers.coLoop.stop();
    peers.deviceLoop.stop();
    EXPECT_EQ(1u, peers.device.connected().size());
    peer->stop(false);
}

// The report of a failed connect goes to the basestation endpoint the attempt used, and there
// only: the basestation is the one place that sees a STATS packet.
TEST(Connect, AFailedConnectReportsToTheBasestationItUsed) {
    Peers peers({}, Basestation::RELAYS, false);
    configure(peers.coLoop.port());
    auto peer = runningPeer();
    const auto run = connect(*peer, std::make_shared<ConnectionHandle>());
    EXPECT_EQ(ConnectionData::FAILURE, run.result);
    EXPECT_TRUE(peers.waitFor(Header::STATS, std::chrono::seconds(5)));
    EXPECT_EQ(1, peers.count(Header::STATS));
    peer->stop(false);
}

TEST(Connect, ACertificateFailureEndsTheConnectAtOnce) {
    auto& w = World::instance();
    Peers peers({"--cert=" + w.pki.strangerCert, "--key=" + w.pki.strangerKey});
    configure(peers.coLoop.port());
    auto peer = runningPeer();
    const auto run = connect(*peer, std::make_shared<ConnectionHandle>());
    EXPECT_EQ(ConnectionData::FAILURE, run.result);
    // Ranked above the local attempt's "not found".
    EXPECT_EQ(1000014, run.data->eventCode());
    EXPECT_LT(run.took, std::chrono::seconds(5));
    peer->stop(false);
}

// Local discovery is off here: the local attempt never looked for the device, so its "not
// known" must not outrank what the device answered.
struct RankingCase {
    const char* name;
    std::vector<std::string> deviceArgs;
    int eventCode;
};

class ConnectRanking : public ::testing::TestWithParam<RankingCase> {};

TEST_P(ConnectRanking, OnlyTheAttemptsThatRanAreRanked) {
    const auto& c = GetParam();
    Peers peers(c.deviceArgs);
    configure(peers.coLoop.port());
    auto peer = runningPeer();
    const auto run = connect(*peer, std::make_shared<ConnectionHandle>());
    EXPECT_EQ(ConnectionData::FAILURE, run.result);
    EXPECT_EQ(c.eventCode, run.data->eventCode());
    peer->stop(false);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ConnectRanking,
                         ::testing::Values(RankingCase{"busy_device", {"--refuse=7"}, Event::MICROSERVER_BUSY},
                                           RankingCase{"access_denied", {"--refuse=2"}, Event::ACCESS_DENIED}),
                         [](const ::testing::TestParamInfo<RankingCase>& i) { return std::string(i.param.name); });

TEST(Connect, ACallerThatStopsWaitingGetsTheTimeOutAsItsEventCode) {
    // The basestation never answers, and the connect's own limit is far away.
    Peers peers({}, Basestation::SILENT);
    configure(peers.coLoop.port(), "maxConnectTimeCP=60000\n");
    auto peer = runningPeer();
    peer->rootAutomata()->setWaitLimit(std::chrono::milliseconds(300));
    auto handle = std::make_shared<ConnectionHandle>();
    const auto run = connect(*peer, handle);
    EXPECT_EQ(ConnectionData::FAILURE, run.result);
    EXPECT_EQ(1000026, run.data->eventCode());
    EXPECT_LT(run.took, std::chrono::seconds(3));
    // The connect that runs on is ended with the same code.
    auto base = peer->automataList()->findAutomata(clientpeer::connectBaseId(handle->id()));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (base && boost::dynamic_pointer_cast<ClientPeerConnectBaseAutomata>(base)->state() !=
                       ClientPeerConnectBaseAutomata::ENDED &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(1000026, run.data->eventCode());
    peer->stop(false);
}

TEST(ConnectAbort, BeforeTheConnectStartedEndsItWithoutRunningIt) {
    Peers peers;
    configure(peers.coLoop.port());
    auto peer = runningPeer();
    auto handle = std::make_shared<ConnectionHandle>();
    handle->requestAbort();
    const auto run = connect(*peer, handle);
    EXPECT_EQ(ConnectionData::FAILURE, run.result);
    EXPECT_EQ(7003, run.data->eventCode());
    EXPECT_EQ(0, peers.count(Header::CP_REQ_SP));
    peer->stop(false);
}

// Starts a connect on its own thread and aborts it once `phaseReached` says so.
ConnectRun abortWhen(ClientPeer& peer, const std::function<bool(uint32_t id)>& phaseReached) {
    auto handle = std::make_shared<ConnectionHandle>();
    auto running = std::async(std::launch::async, [&] { return connect(peer, handle); });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    bool reached = false;
    while (!reached && Clock::now() < deadline) {
        reached = handle->id() != 0 && phaseReached(handle->id());
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(reached) << "the phase was not reached";
    const auto abortAt = Clock::now();
    peer.abortConnection(handle->id());
    auto run = running.get();
    EXPECT_LT(Clock::now() - abortAt, std::chrono::seconds(2));
    return run;
}

boost::shared_ptr<ClientPeerConnectAutomata> remoteOf(ClientPeer& peer, uint32_t id) {
    return boost::dynamic_pointer_cast<ClientPeerConnectAutomata>(peer.automataList()->findAutomata(clientpeer::connectId(id)));
}

struct AbortCase {
    const char* name;
    Basestation mode;
    uint8_t sentType;  // the phase: the basestation got a request of this type and holds it
};

class ConnectAbortInPhase : public ::testing::TestWithParam<AbortCase> {};

TEST_P(ConnectAbortInPhase, EndsTheConnectAtOnceWithUserAbort) {
    Peers peers({}, GetParam().mode);
    configure(peers.coLoop.port());
    auto peer = runningPeer();
    const auto run = abortWhen(*peer, [&](uint32_t) { return peers.count(GetParam().sentType) > 0; });
    EXPECT_EQ(ConnectionData::FAILURE, run.result);
    EXPECT_EQ(7003, run.data->eventCode());
    peer->stop(false);
}

INSTANTIATE_TEST_SUITE_P(Phases, ConnectAbortInPhase,
                         ::testing::Values(AbortCase{"basestation_request", Basestation::SILENT, Header::CP_REQ_SP},
                                           AbortCase{"connect_request", Basestation::DROPS_CONNECT, Header::CP_CONN_SP}),
                         [](const ::testing::TestParamInfo<AbortCase>& i) { return std::string(i.param.name); });

TEST(ConnectAbort, WhileWaitingForTheStunAnalysisSendsNoConnectRequestAfterwards) {
    // A STUN server that never answers keeps the analysis running until its time limit. The STUN
    // port is fixed, so the server takes a loopback address of its own.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket stun(io);
    const std::string address = "127.77." + std::to_string(1 + ::getpid() % 250) + ".9";
    boost::system::error_code ec;
    stun.open(boost::asio::ip::udp::v4(), ec);
    if (!ec) stun.bind(UdpEndpoint(boost::asio::ip::make_address(address), 3478), ec);
    if (ec) GTEST_SKIP() << "cannot bind a silent STUN server on " << address << ":3478: " << ec.message();
    Peers peers;
    configure(peers.coLoop.port(), "stunServerDNS=" + address + "\n");
    auto peer = runningPeer();
    boost::shared_ptr<ClientPeerConnectAutomata> remote;
    const auto run = abortWhen(*peer, [&](uint32_t id) {
        remote = remoteOf(*peer, id);
        return remote && remote->state() == ClientPeerConnectAutomata::RC_AWAIT_STUN;
    });
    EXPECT_EQ(ConnectionData::FAILURE, run.result);
    EXPECT_EQ(7003, run.data->eventCode());
    ASSERT_TRUE(remote);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!remote->stunDone() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(remote->stunDone());
    EXPECT_EQ(ClientPeerConnectAutomata::RC_ABORTED, remote->state());
    EXPECT_FALSE(peers.waitFor(Header::CP_CONN_SP, std::chrono::milliseconds(300)));
    peer->stop(false);
}

TEST(ConnectAbort, ForAnIdWithoutConnectChangesNothing) {
    Peers peers;
    configure(peers.coLoop.port());
    auto peer = runningPeer();
    peer->abortConnection(123456);
    const auto run = connect(*peer, std::make_shared<ConnectionHandle>());
    EXPECT_EQ(ConnectionData::UDP, run.result);
    peer->stop(false);
}

// The remote attempt's success as the connect-base automata judges it: which path the device's
// capabilities and the relay connections give. The remote attempt itself sends nothing here
// (the UDP handshake is off); the test hands the connect a success of its own making.
struct PathCase {
    const char* name;
    bool micro, tags, fallback;
    ConnectionData::connect_t result;
    ClientPeerConnectData::state_t state;
};

class RemoteSuccess : public ::testing::TestWithParam<PathCase> {};

TEST_P(RemoteSuccess, BecomesThePathItCanCarry) {
    const auto& c = GetParam();
    // No handshake leaves the client; a silent basestation keeps the remote attempt running.
    Peers peers({}, Basestation::SILENT);
    auto peer = runningPeer();
    auto handle = std::make_shared<ConnectionHandle>();
    auto running = std::async(std::launch::async, [&] { return connect(*peer, handle); });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (handle->id() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(0u, handle->id());
    const uint32_t id = handle->id();
    // The id is published before the connect's automata start (so that an abort can name it);
    // a success handed over before then would find no connect to end.
    while (!remoteOf(*peer, id) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(remoteOf(*peer, id));

    auto context = std::make_shared<FacadeContextCP_SP>(id, 2, true);
    context->tsi_.sp = 77;
    // A device with no UDP capability: no NAT-analysis socket is wanted.
    context->peerCapability_.setCapability(PeerCapability::UDP, false);
    context->peerCapability_.setCapability(PeerCapability::MICRO_DEVICE, c.micro);
    context->peerCapability_.setCapability(PeerCapability::TAG, c.tags);
    boost::shared_ptr<CpRemoteConnectEnded> success(new CpRemoteConnectEnded(clientpeer::connectBaseId(id)));
    success->context = context;
    if (c.fallback) {
        auto fb = boost::shared_ptr<FallbackConnectionContext>(new FallbackConnectionContext());
        fb->tsi = context->tsi_;
        fb->gatewayTcpEndpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9);
        fb->cryptoContext = context->crypto_;
        auto connection = peer->fallbackManager().createFallbackConnectionTCP(fb);
        ASSERT_TRUE(connection);
        success->fallbacks.insert(connection);
    }
    peer->automataList()->sendMessage(success);
    const auto run = running.get();
    EXPECT_EQ(c.result, run.result);
    EXPECT_EQ(c.state, run.data->state());
    if (c.result != ConnectionData::FAILURE) {
        EXPECT_EQ(77u, run.data->tsi().sp);
    }
    peer->stop(false);
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, RemoteSuccess,
    ::testing::Values(
        PathCase{"micro_device_over_the_relay", true, true, true, ConnectionData::TCP, ClientPeerConnectData::U_REMOTE},
        // Without tags the relay cannot carry the micro device's framing, and there is no UDP path.
        PathCase{"micro_device_without_tags", true, false, true, ConnectionData::FAILURE, ClientPeerConnectData::U_NONE},
        PathCase{"relay_without_micro_device", false, true, true, ConnectionData::TCP, ClientPeerConnectData::U_NONE},
        PathCase{"no_path_at_all", true, true, false, ConnectionData::FAILURE, ClientPeerConnectData::U_REMOTE}),
    [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

// The race of the local attempt against the remote one, with a device that answers on the local
// network (discovery confined to loopback) and the same device behind the basestation.
struct RaceCase {
    const char* name;
    bool discovery;
    bool announcesLocalConnect;  // else the device speaks only the legacy dialogue
    enum { LOCAL, LEGACY, REMOTE } winner;
};

class LocalRace : public ::testing::TestWithParam<RaceCase> {
protected:
    void SetUp() override {
        telvo::test::confineDiscoveryToLoopback();
    }
    void TearDown() override { DiscoveryUtility::setInterfaceSource({}); }
};

TEST_P(LocalRace, TheFirstPathToTheDeviceWins) {
    const auto& c = GetParam();
    sim::LocalDeviceOptions options;
    options.id = DEVICE_ID;
    if (c.announcesLocalConnect) options.items[MicroInfo::LOCAL_CONNECTION] = "1";
    sim::LocalDevice local(options);
    Peers peers;
    configure(peers.coLoop.port(), std::string("disableLocalDiscovery=") + (c.discovery ? "false" : "true") +
                                       "\nuDevicePort=" + std::to_string(local.endpoint().port()) + "\n");
    auto peer = runningPeer();
    const auto run = connect(*peer, std::make_shared<ConnectionHandle>());
    ASSERT_EQ(ConnectionData::UDP, run.result);
    EXPECT_EQ(0, run.data->eventCode());
    auto transceiver = std::dynamic_pointer_cast<TransceiverUDP>(run.data->transceiver());
    switch (c.winner) {
    case RaceCase::LOCAL:
        // Straight to the device's own port, under the local connection's unencrypted suite,
        // well before the remote attempt's NAT analysis could end.
        EXPECT_EQ(ClientPeerConnectData::U_DIRECT, run.data->state());
        ASSERT_TRUE(transceiver);
        EXPECT_EQ(local.endpoint().port(), transceiver->peer().port());
        ASSERT_TRUE(run.data->cryptoHelper());
        EXPECT_TRUE(run.data->cryptoHelper()->hasNullCrypto());
        EXPECT_LT(run.took, std::chrono::milliseconds(900));
        break;
    case RaceCase::LEGACY:
        EXPECT_EQ(ClientPeerConnectData::U_LOCAL, run.data->state());
        EXPECT_TRUE(run.data->legacyConnection());
        EXPECT_FALSE(transceiver);
        break;
    case RaceCase::REMOTE:
        EXPECT_EQ(0u, local.count(0));
        EXPECT_EQ(ClientPeerConnectData::U_DIRECT, run.data->state());
        ASSERT_TRUE(run.data->cryptoHelper());
        EXPECT_FALSE(run.data->cryptoHelper()->hasNullCrypto());
        break;
    }
    peer->stop(false);
}

INSTANTIATE_TEST_SUITE_P(Paths, LocalRace,
                         ::testing::Values(RaceCase{"device_on_the_local_network", true, true, RaceCase::LOCAL},
                                           RaceCase{"legacy_device_on_the_local_network", true, false, RaceCase::LEGACY},
                                           RaceCase{"local_discovery_disabled", false, true, RaceCase::REMOTE}),
                         [](const ::testing::TestParamInfo<RaceCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace telvo
