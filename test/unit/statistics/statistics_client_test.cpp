// The statistics reporter: what a report carries, and where it goes (only to the basestation
// endpoints the connect handed in), checked with a UDP receiver on loopback.
#include <gtest/gtest.h>

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <json/json.h>

#include <chrono>
#include <map>
#include <optional>

#include "comm/framing/rendezvous_stats.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payloadstats.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/stats_info.h"
#include "crypto/cryptocontext.h"
#include "framework/automatalist.h"
#include "statistics/client/statistics_automata_client.h"
#include "statistics/client/statistics_message_client.h"
#include "support/log_capture.h"
#include "unit/framework/framework_support.h"
#include "util/buffer.h"
#include "util/programversion.h"
#include "util/stun/stun_result.h"

namespace telvo {
namespace {

// A short idle time: the collection passes of the tests would close any other automata at once.
const auto* const environment = ::testing::AddGlobalTestEnvironment(
    new test::FrameworkEnvironment({"maxAutomataIdleTime=50"}));

namespace ip = boost::asio::ip;
typedef std::vector<uint8_t> Bytes;

// A UDP socket on 127.0.0.1 that reads datagrams with a deadline.
class Receiver {
public:
    // Port 0 lets the system pick a free port, so several receivers can live side by side in one
    // test. The port really bound is known only from endpoint().
    Receiver() : socket_(io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)) {}
    ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    // Returns an empty optional when the limit passes or poll fails. The long default suits a
    // datagram that must come; tests that expect silence pass a short limit, since they always
    // wait it out in full.
    std::optional<Bytes> receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        // The receive further down blocks without a deadline of its own, so it may run only after
        // poll has reported something to read.
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        // Larger than the biggest possible UDP payload, so a datagram is never cut; the resize
        // then trims the buffer to what arrived.
        Bytes buffer(65536);
        const std::size_t n = socket_.receive(boost::asio::buffer(buffer));
        buffer.resize(n);
        return buffer;
    }

private:
    // Must stay declared before socket_: members are built in this order, the socket is
    // constructed from the context, and it has to be destroyed first.
    boost::asio::io_context io_;
    ip::udp::socket socket_;
};

// A received report, decoded.
struct Report {
    std::shared_ptr<Packet> packet;
    explicit Report(const Bytes& bytes)
        : packet(std::make_shared<Packet>(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())), Endpoint())) {
        // The null crypto context means the payloads are read without keys. EXPECT is used because
        // the ASSERT macros return from the function, which a constructor does not allow.
        EXPECT_TRUE(packet->readPayloads(boost::shared_ptr<CryptoContext>()));
    }
    // Null both when the packet has no such payload and when the payload is of another class than
    // P, so callers check the result before using it.
    template <class P>
    std::shared_ptr<P> payload(Payload::type_t type) const {
        return std::dynamic_pointer_cast<P>(packet->getPayload(type));
    }
    // The items of CONNECTION_INFO by name, as JSON.
    std::map<std::string, Json::Value> connectionInfo() const {
        std::map<std::string, Json::Value> out;
        if (auto info = payload<PayloadConnectionInfo>(Payload::CONNECTION_INFO)) {
            // A name that occurs twice keeps its last value, so size() on the result counts
            // distinct names. Without the payload the map is empty, and at() on it throws, which
            // fails the test.
            for (const auto& item : info->items()) out[item->name()] = item->toJson();
        }
        return out;
    }
    // When the payload is missing, the text is empty and subType keeps its earlier value. A caller
    // that reuses one variable for several calls must therefore check the text too.
    std::string text(Payload::type_t type, uint8_t& subType) const {
        auto p = payload<PayloadTypedBuf>(type);
        if (!p) return "";
        subType = p->subType();
        return std::string(p->data().begin(), p->data().end());
    }
};

// The bytes a report encodes to, without sending it anywhere.
Report encoded(const boost::shared_ptr<StatisticsMessageClient>& report, uint8_t event) {
    // The event number enters the report here, so this has to come before toBuffer(). The reports
    // passed in were created with a null list.
    report->sendStatisticsMessage(event);
    const auto bytes = report->toBuffer();
    EXPECT_TRUE(bytes);
    // The buffer does not carry its own length; messageBufferSize() supplies it, and the bytes are
    // copied into a vector for decoding.
    return Report(Bytes(bytes.get(), bytes.get() + report->messageBufferSize()));
}

TEST(StatisticsReport, OpenedConnectionCarriesEverythingItWasGiven) {
    auto report = StatisticsMessageClient::create("device-1.example.invalid", nullptr);
    report->setTSI(TSI(11, 22, 33));
    report->setCPId("user@example.invalid");
    report->setConnectionType(StatisticsMessageClient::P2P);
    boost::shared_ptr<RendezvousStats> stats(new RendezvousStats());
    stats->socketsOpened = 3;
    stats->portsOpened = 7;
    // An IPv4 address in its IPv6-mapped form; the report is expected to name it as plain
    // 10.1.2.3.
    stats->deviceAddress = ip::make_address("::ffff:10.1.2.3");
    report->setRendezvousStats(stats);
    const Report r = encoded(report, StatisticsMessageClient::CLIENT_CONNECTION_OPEN);

    EXPECT_EQ(Header::STATS, r.packet->type());
    EXPECT_EQ(11u, r.packet->tsiCP());
    EXPECT_EQ(22u, r.packet->tsiSP());
    auto event = r.payload<PayloadStats>(Payload::STATS);
    ASSERT_TRUE(event);
    // The literal pins the number that goes on the wire for CLIENT_CONNECTION_OPEN. Later tests
    // pass 4 and 5 directly.
    EXPECT_EQ(4, event->event());
    ProgramVersion version;
    ASSERT_TRUE(r.packet->getPayload(Payload::VERSION) && r.packet->getPayload(Payload::VERSION)->getVersion(version));
    EXPECT_EQ(ProgramVersion::CLIENT_PEER, version.type());
    uint8_t sub = 0;
    EXPECT_EQ("device-1.example.invalid", r.text(Payload::SP_ID, sub));
    EXPECT_EQ(PayloadSPId::URL, sub);
    EXPECT_EQ("user@example.invalid", r.text(Payload::CP_ID, sub));
    EXPECT_EQ(PayloadSPId::MAIL, sub);
    auto rendezvous = r.payload<PayloadRendezvousStats>(Payload::RENDEZVOUS_STATS);
    ASSERT_TRUE(rendezvous);
    EXPECT_EQ(3u, rendezvous->socketsOpened());
    EXPECT_EQ(7u, rendezvous->portsOpened());
    auto system = r.payload<PayloadSystemInfo>(Payload::SYSTEM_INFO);
    ASSERT_TRUE(system);
    // A lower bound, so further items can be added to the analysis without breaking the test.
    EXPECT_GE(system->items().size(), 9u) << "the default analysis is reported";
    const auto info = r.connectionInfo();
    EXPECT_EQ("P2P", info.at("type").asString());
    EXPECT_EQ("10.1.2.3", info.at("deviceIp").asString());
    // Only its presence is checked, as the value depends on the clock; the duration test below
    // checks the value.
    EXPECT_TRUE(info.count("duration"));
}

TEST(StatisticsReport, FailedStartCarriesOnlyDurationAndType) {
    auto report = StatisticsMessageClient::create("device-1", nullptr);
    const Report r = encoded(report, StatisticsMessageClient::CLIENT_CONNECTION_FAIL);
    EXPECT_EQ(5, r.payload<PayloadStats>(Payload::STATS)->event());
    EXPECT_FALSE(r.packet->getPayload(Payload::CP_ID)) << "no client id, no CP_ID";
    EXPECT_FALSE(r.packet->getPayload(Payload::RENDEZVOUS_STATS));
    const auto info = r.connectionInfo();
    // Exactly duration and type: deviceIp is absent because no rendezvous stats were set. The type
    // is the one a report has when setConnectionType() was never called.
    EXPECT_EQ(2u, info.size());
    EXPECT_EQ("CONNECTING", info.at("type").asString());
}

TEST(StatisticsReport, DurationCountsWholeMillisecondsFromTheStart) {
    auto report = StatisticsMessageClient::create("device-1", nullptr);
    // The start is moved 1.5 seconds back instead of sleeping. A duration given in seconds, or
    // rounded down to 1000, would miss the lower bound of 1500; the upper bound leaves a slow
    // machine five seconds.
    report->setStartTime(std::chrono::system_clock::now() - std::chrono::milliseconds(1500));
    const auto duration = encoded(report, 5).connectionInfo().at("duration").asUInt();
    EXPECT_GE(duration, 1500u);
    EXPECT_LT(duration, 6500u);
}

struct DeviceIpCase {
    const char* name;
    const char* address;
    const char* item;  // "" for none
};

class DeviceIp : public ::testing::TestWithParam<DeviceIpCase> {};

TEST_P(DeviceIp, IsReportedOnlyAsAnIpv4Address) {
    auto report = StatisticsMessageClient::create("device-1", nullptr);
    boost::shared_ptr<RendezvousStats> stats(new RendezvousStats());
    stats->deviceAddress = ip::make_address(GetParam().address);
    report->setRendezvousStats(stats);
    const auto info = encoded(report, 4).connectionInfo();
    // An empty expected item means deviceIp must be left out altogether, not reported as an empty
    // string.
    if (std::string(GetParam().item).empty()) {
        EXPECT_EQ(0u, info.count("deviceIp"));
    } else {
        ASSERT_EQ(1u, info.count("deviceIp"));
        EXPECT_EQ(GetParam().item, info.at("deviceIp").asString());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceIp,
                         ::testing::Values(DeviceIpCase{"ipv4", "10.9.8.7", "10.9.8.7"},
                                           DeviceIpCase{"unspecified", "0.0.0.0", ""},
                                           DeviceIpCase{"nativeIpv6", "2001:db8::1", ""},
                                           DeviceIpCase{"mapped", "::ffff:10.1.2.3", "10.1.2.3"},
                                           DeviceIpCase{"compatible", "::10.1.2.3", "10.1.2.3"},
                                           DeviceIpCase{"loopbackIpv6", "::1", ""}),
                         [](const ::testing::TestParamInfo<DeviceIpCase>& i) { return std::string(i.param.name); });

// The reporter in a running list, as a client peer has it.
class StatisticsReporter : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so list, reporter and receiver are not shared
    // between tests.
    std::shared_ptr<AutomataList> list = AutomataList::create("statistics");
    boost::shared_ptr<StatisticsAutomataClient> reporter = StatisticsAutomataClient::create(nullptr);
    Receiver receiver;

    void SetUp() override {
        list->initialise(1);
        ASSERT_TRUE(list->run());
        // The reporter joins once the list runs. Reports created with this list reach it there,
        // which is why the tests never call the reporter directly.
        list->insertAutomata(reporter);
    }
    void TearDown() override { list->stop(); }

    // The cp number is the report's mark: it travels in the TSI, and tests read it back with
    // tsiCP() to tell which report arrived.
    boost::shared_ptr<StatisticsMessageClient> report(uint32_t cp, std::vector<Endpoint> endpoints) {
        auto r = StatisticsMessageClient::create("127.0.0.1", list);
        r->setTSI(TSI(cp, 1, 0));
        r->setBasestationEndpoints(endpoints);
        return r;
    }
    Endpoint at(const Receiver& r) { return Endpoint(r.endpoint()); }
};

TEST_F(StatisticsReporter, ReportGoesToTheFirstHandedInEndpointOnly) {
    Receiver second;
    report(7, {at(receiver), at(second)})->sendStatisticsMessage(4);
    const auto bytes = receiver.receive();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(7u, Report(*bytes).packet->tsiCP());
    // The first receiver already has its datagram, so a short wait is enough to show that no copy
    // went to the second endpoint.
    EXPECT_FALSE(second.receive(std::chrono::milliseconds(300))) << "one datagram per report";
}

// The device id names a host that would take the datagram (here the receiver's own address),
// but only the endpoints the connect handed in count.
TEST_F(StatisticsReporter, NothingIsSentWithoutAHandedInEndpoint) {
    // Mask and capture must be in place before the first report, because the lines counted at the
    // end are written while the reports are handled.
    test::ScopedMask mask(Log::DEFAULT, LogMask::debug);
    test::ScopedCapture log;
    report(1, {})->sendStatisticsMessage(5);
    // An empty endpoint, a WebSocket, the receiver's address as a TCP (gateway) endpoint, a UDP
    // endpoint without address or port: none is a basestation endpoint a report may go to.
    const ip::udp::endpoint r = receiver.endpoint();
    report(2, {Endpoint(), Endpoint(boost::weak_ptr<WebsocketConnection>(), boost::weak_ptr<NetworkChannel>()),
               Endpoint(ip::tcp::endpoint(r.address(), r.port())), Endpoint(ip::udp::endpoint(ip::address_v4::any(), r.port())),
               Endpoint(ip::udp::endpoint(r.address(), 0))})
        ->sendStatisticsMessage(5);
    // The only report with a usable endpoint goes last and serves as a marker. Had report 1 or 2
    // been sent, its datagram would arrive first and carry the wrong number.
    report(3, {at(receiver)})->sendStatisticsMessage(5);
    const auto bytes = receiver.receive();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(3u, Report(*bytes).packet->tsiCP()) << "the reports without an endpoint were sent";
    EXPECT_FALSE(receiver.receive(std::chrono::milliseconds(300)));
    // One line per dropped report, not per refused endpoint: report 2 lists five unusable
    // endpoints and still adds a single line.
    EXPECT_EQ(2u, log->count("No basestation endpoint for the statistics of 127.0.0.1, report dropped"));
}

// The reporter outlives any idle time while its list runs; the list's stop closes it.
TEST_F(StatisticsReporter, StaysThroughIdleCollectionsUntilTheListStops) {
    // The passes are given times hours ahead, so the idle limit of the test environment is long
    // exceeded without any waiting.
    list->cleanup(TelvoTimer(std::chrono::steady_clock::now() + std::chrono::hours(1)));
    list->cleanup(TelvoTimer(std::chrono::steady_clock::now() + std::chrono::hours(2)));
    ASSERT_TRUE(list->findAutomata(StatisticsAutomataClient::automataId())) << "closed for being idle";
    // Being found in the list is not enough: the reporter must still send after the collections.
    report(9, {at(receiver)})->sendStatisticsMessage(4);
    const auto bytes = receiver.receive();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(9u, Report(*bytes).packet->tsiCP());
}

TEST_F(StatisticsReporter, OtherMessagesAreIgnored) {
    test::ScopedCapture log;
    list->sendMessage(test::testMessage(StatisticsAutomataClient::automataId(), 1));
    // A valid report queued behind the foreign message. Its arrival shows that the reporter kept
    // working, and only then is the log examined.
    report(4, {at(receiver)})->sendStatisticsMessage(4);
    ASSERT_TRUE(receiver.receive());
    EXPECT_EQ(0u, log->count("can't understand message"));
}

}  // namespace
}  // namespace telvo
