// The unencrypted and pre-shared-key local connections and the connect driver against the
// simulated device on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "comm/framing/telvo_error.h"
#include "comm/local_connection/lc_packet_util.h"
#include "comm/local_connection/local_connection.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "framework/telvo_udp_socket.h"
#include "peers/local_device/sim_local_device.h"
#include "support/log_capture.h"
#include "unit/local_connection/local_test_support.h"

namespace telvo {
namespace {

using namespace std::chrono;
using sim::LocalDevice;
using sim::LocalDeviceOptions;
typedef LCPacketUtil LC;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new test::LoopbackDiscoveryEnvironment);

constexpr uint32_t kTsi = 0x77;
constexpr int64_t kInterval = 100;

LocalConnectionPsk psk(uint8_t fill) {
    LocalConnectionPsk k;
    k.keyId.fill(0xA0);
    k.key.fill(fill);
    return k;
}

LocalDeviceOptions deviceOptions(LocalDeviceOptions::Refusal refusal = LocalDeviceOptions::NONE) {
    LocalDeviceOptions o;
    o.id = "dev-1";
    o.psk = psk(0x42);
    o.items[MicroInfo::LOCAL_CONNECTION] = "1";
    o.items[MicroInfo::LOCAL_CONNECTION_PSK] = "1";
    o.items[MicroInfo::VERSION] = "4.2";
    o.refusal = refusal;
    return o;
}

LocalConnectionOptions connectOptions(bool withPsk) {
    LocalConnectionOptions o;
    o.deviceId = "dev-1";
    o.tsiCP = kTsi;
    o.email = std::string("user@example.org");
    o.resendInterval = kInterval;
    o.maxSends = 3;
    if (withPsk) o.psk = psk(0x42);
    return o;
}

LocalDiscoveredPeer peerOf(const LocalDevice& device, const LocalDeviceOptions& options) {
    LocalDiscoveredPeer peer;
    peer.deviceId = options.id;
    peer.peerType = 1;
    peer.endpoint = device.endpoint();
    peer.info = options.items;
    peer.localAddress = boost::asio::ip::make_address("127.0.0.1");
    return peer;
}

template <class Outcome>
boost::system::error_code errorOf(const Outcome& outcome) {
    const auto* ec = boost::get<boost::system::error_code>(&outcome);
    return ec ? *ec : boost::system::error_code();
}

typedef test::Outcomes<LocalUnencryptedConnection::Outcome> UnencryptedOutcomes;
typedef test::Outcomes<LocalPskConnection::Outcome> PskOutcomes;
typedef test::Outcomes<LocalConnectionResult> DriverOutcomes;

// ---- unencrypted

TEST(LocalUnencrypted, ConnectsAndHandsOverSocketAndItems) {
    const LocalDeviceOptions options = deviceOptions();
    LocalDevice device(options);
    UnencryptedOutcomes outcome;
    LocalConnectionOptions connect = connectOptions(false);
    LocalUnencryptedConnection c(connect, peerOf(device, options), std::ref(outcome));
    connect.tsiCP = 0x99;  // the connection keeps its own copy
    ASSERT_TRUE(outcome.wait());
    auto value = outcome.first();
    auto* result = boost::get<LocalUnencryptedResult>(&value);
    ASSERT_NE(nullptr, result) << errorOf(value).message();
    EXPECT_EQ(TSI(kTsi, options.serverPeerPart, 0), result->tsi);
    EXPECT_EQ(device.endpoint(), result->endpoint);
    EXPECT_TRUE(result->capability.hasEncryptionCode(8970));
    EXPECT_EQ("4.2", result->info.at(MicroInfo::VERSION));
    ASSERT_TRUE(result->socket);
    EXPECT_TRUE(result->socket->is_open());
    ASSERT_EQ(1u, device.count(LC::U_CONNECT));
    EXPECT_EQ(kTsi, device.received().front().tsi.cp);
    // After the result the socket is the receiver's: a later abort() neither reports again nor
    // cancels what the receiver started on it.
    test::Outcomes<boost::system::error_code> received;
    std::array<uint8_t, 64> buffer{};
    boost::asio::ip::udp::endpoint from;
    result->socket->async_receive_from(boost::asio::buffer(buffer), from,
                                       [&](const boost::system::error_code& ec, std::size_t) { received(ec); });
    c.abort();
    EXPECT_FALSE(outcome.wait(2, milliseconds(300)));
    EXPECT_EQ(0u, received.size());
    boost::asio::io_context io;
    boost::asio::ip::udp::socket sender(io, boost::asio::ip::udp::v4());
    boost::system::error_code ignored;
    const uint16_t port = result->socket->local_endpoint(ignored).port();
    sender.send_to(boost::asio::buffer("data", 4), {boost::asio::ip::make_address("127.0.0.1"), port});
    ASSERT_TRUE(received.wait());
    EXPECT_FALSE(received.first()) << received.first().message();
}

TEST(LocalUnencrypted, SilentDeviceFailsAfterThreeSends) {
    const LocalDeviceOptions options = deviceOptions(LocalDeviceOptions::SILENCE);
    LocalDevice device(options);
    UnencryptedOutcomes outcome;
    const auto start = steady_clock::now();
    LocalUnencryptedConnection c(connectOptions(false), peerOf(device, options), std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(make_error_code(err_max_retransmissions), errorOf(outcome.first()));
    EXPECT_GE(outcome.firstTime() - start, milliseconds(3 * kInterval - 10));
    auto sent = device.received();
    ASSERT_EQ(3u, sent.size());
    for (const auto& r : sent) EXPECT_EQ(LC::U_CONNECT, r.type);
}

TEST(LocalUnencrypted, RefusedBeforeAnySend) {
    struct Case {
        const char* name;
        boost::optional<uint32_t> tsi;
        int32_t maxSends;
        TelvoErrors error;
    } cases[] = {{"no_tsi", boost::none, 3, err_missing_clientpeer_tsi}, {"no_sends", kTsi, 0, err_max_retransmissions}};
    for (const auto& c : cases) {
        const LocalDeviceOptions options = deviceOptions();
        LocalDevice device(options);
        LocalConnectionOptions connect = connectOptions(false);
        connect.tsiCP = c.tsi;
        connect.maxSends = c.maxSends;
        UnencryptedOutcomes outcome;
        LocalUnencryptedConnection connection(connect, peerOf(device, options), std::ref(outcome));
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_EQ(make_error_code(c.error), errorOf(outcome.first())) << c.name;
        EXPECT_FALSE(device.waitFor(LC::U_CONNECT, 1, milliseconds(200))) << c.name;
    }
}

// An answer without the device's capabilities is not a connection: resending goes on.
TEST(LocalUnencrypted, AnswerWithoutCapabilityIsIgnored) {
    LocalDeviceOptions options = deviceOptions();
    options.omitCapability = true;
    LocalDevice device(options);
    UnencryptedOutcomes outcome;
    LocalUnencryptedConnection c(connectOptions(false), peerOf(device, options), std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(make_error_code(err_max_retransmissions), errorOf(outcome.first()));
    EXPECT_EQ(3u, device.count(LC::U_CONNECT));
}

// ---- notifications: the device's refusals in each dialogue

struct NotifyCase {
    uint32_t code;
    TelvoErrors error;
};

const NotifyCase kNotifyCases[] = {{0x8009, err_microserver_busy}, {0x8004, err_access_denied},
                                   {0x8008, err_encryption_mismatch}, {0x800F, err_bad_key_id},
                                   {0x8010, err_client_missing_capabilities}, {0x8011, err_bad_key},
                                   // unknown to a local connect: ignored until the sends run out
                                   {0x800E, err_max_retransmissions}};

class LocalNotify : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(LocalNotify, UConnectAnswer) {
    LocalDeviceOptions options = deviceOptions();
    options.connectNotify = GetParam().code;
    LocalDevice device(options);
    UnencryptedOutcomes outcome;
    LocalUnencryptedConnection c(connectOptions(false), peerOf(device, options), std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(make_error_code(GetParam().error), errorOf(outcome.first()));
}

TEST_P(LocalNotify, UConnectPskException) {
    LocalDeviceOptions options = deviceOptions();
    options.connectPskException = GetParam().code;
    LocalDevice device(options);
    PskOutcomes outcome;
    LocalPskConnection c(connectOptions(true), peerOf(device, options), std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(make_error_code(GetParam().error), errorOf(outcome.first()));
}

TEST_P(LocalNotify, UVerifyAnswer) {
    LocalDeviceOptions options = deviceOptions();
    options.verifyNotify = GetParam().code;
    LocalDevice device(options);
    PskOutcomes outcome;
    LocalPskConnection c(connectOptions(true), peerOf(device, options), std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(make_error_code(GetParam().error), errorOf(outcome.first()));
    EXPECT_EQ(1u, device.count(LC::U_CONNECT_PSK));
}

INSTANTIATE_TEST_SUITE_P(Codes, LocalNotify, ::testing::ValuesIn(kNotifyCases),
                         [](const auto& info) { return "code_" + std::to_string(info.param.code); });

// ---- pre-shared key

TEST(LocalPsk, ConnectsWithAKeyBothSidesShare) {
    const LocalDeviceOptions options = deviceOptions();
    LocalDevice device(options);
    PskOutcomes outcome;
    LocalPskConnection c(connectOptions(true), peerOf(device, options), std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    auto value = outcome.first();
    auto* result = boost::get<LocalPskResult>(&value);
    ASSERT_NE(nullptr, result) << errorOf(value).message();
    EXPECT_EQ(TSI(kTsi, options.serverPeerPart, 0), result->tsi);
    EXPECT_EQ(device.endpoint(), result->endpoint);
    EXPECT_EQ("4.2", result->info.at(MicroInfo::VERSION));
    EXPECT_TRUE(LC::verifyCapabilities(result->capability));
    EXPECT_EQ(1u, device.count(LC::U_CONNECT_PSK));
    EXPECT_EQ(1u, device.count(LC::U_VERIFY));

    // Data sealed with the client's data key opens with the device's, and not with the
    // handshake key.
    auto deviceData = device.dataContext();
    ASSERT_TRUE(deviceData && result->context);
    Packet data(Header::DATA, result->tsi);
    const std::vector<uint8_t> bytes{1, 2, 3, 4, 5};
    std::shared_ptr<Buffer> plain = std::make_shared<BufferOwner>(bytes);
    ASSERT_TRUE(data.insertPayload(
        std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, result->context, plain)));
    ASSERT_TRUE(data.insertSharedIntegrity(result->context));
    auto wire = data.getOBuffer()->toVector();
    auto opened = Packet::create(BufAccess(wire.data(), static_cast<unsigned>(wire.size())));
    ASSERT_TRUE(opened->readProtectedPayloads(deviceData));
    auto handshakeKey = CryptoContext::create();
    ASSERT_TRUE(handshakeKey->initUtelvoSharedKey(false, "dev-1", psk(0x42).key));
    EXPECT_FALSE(Packet::create(BufAccess(wire.data(), static_cast<unsigned>(wire.size())))
                     ->readProtectedPayloads(handshakeKey));
}

// A U_CONNECT_PSK that reaches the device twice (the client's resend of a late answer, or the
// network's duplicate) is answered with the same challenge: the U_VERIFY echoes the first answer.
TEST(LocalPsk, ARepeatedConnectRequestKeepsTheDevicesChallenge) {
    LocalDeviceOptions options = deviceOptions();
    options.duplicateDatagrams = true;
    LocalDevice device(options);
    PskOutcomes outcome;
    LocalPskConnection c(connectOptions(true), peerOf(device, options), std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    auto value = outcome.first();
    ASSERT_NE(nullptr, boost::get<LocalPskResult>(&value)) << errorOf(value).message();
    EXPECT_EQ(2u, device.count(LC::U_CONNECT_PSK));
    EXPECT_TRUE(device.dataContext());
}

TEST(LocalPsk, MissingInputsFailBeforeAnySend) {
    struct Case {
        const char* name;
        bool withPsk;
        bool withTsi;
        TelvoErrors error;
    } cases[] = {{"no_psk", false, true, err_crypto_context_init_2},
                 {"no_psk_no_tsi", false, false, err_crypto_context_init_2},
                 {"no_tsi", true, false, err_missing_clientpeer_tsi}};
    const LocalDeviceOptions options = deviceOptions();
    LocalDevice device(options);
    for (const auto& c : cases) {
        LocalConnectionOptions connect = connectOptions(c.withPsk);
        if (!c.withTsi) connect.tsiCP = boost::none;
        PskOutcomes outcome;
        LocalPskConnection connection(connect, peerOf(device, options), std::ref(outcome));
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_EQ(make_error_code(c.error), errorOf(outcome.first())) << c.name;
    }
    EXPECT_FALSE(device.waitFor(LC::U_CONNECT_PSK, 1, milliseconds(200)));
}

struct RefusalCase {
    const char* name;
    LocalDeviceOptions::Refusal refusal;
    TelvoErrors error;
    std::size_t connectRequests;
    bool abortNotice;  // the client tells the device with NOTIFY 0x800E
};

class LocalPskRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LocalPskRefusal, EndsWithTheError) {
    const RefusalCase c = GetParam();
    const LocalDeviceOptions options = deviceOptions(c.refusal);
    LocalDevice device(options);
    test::ScopedCapture capture;
    PskOutcomes outcome;
    LocalPskConnection connection(connectOptions(true), peerOf(device, options), std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(make_error_code(c.error), errorOf(outcome.first()));
    // Everything was sent before the error was handed over, but a device starved by a loaded
    // host may still be reading it (the requests, and the notice after them).
    EXPECT_TRUE(device.waitFor(LC::U_CONNECT_PSK, c.connectRequests + (c.abortNotice ? 1 : 0), test::kDeadline));
    std::size_t requests = 0;
    for (const auto& r : device.received()) requests += (r.type == LC::U_CONNECT_PSK && !(r.flags & 0x02)) ? 1 : 0;
    EXPECT_EQ(c.connectRequests, requests);
    EXPECT_EQ(0u, device.count(LC::U_VERIFY));
    std::size_t notices = 0;
    for (const auto& r : device.received()) {
        if (!(r.flags & 0x02)) continue;
        ++notices;
        EXPECT_EQ(LC::U_CONNECT_PSK, r.type);
        EXPECT_EQ(LC::NOTIFY_ABORT, r.notify);
        EXPECT_EQ(TSI(kTsi, 0, 0), r.tsi);
    }
    EXPECT_EQ(c.abortNotice ? 1u : 0u, notices);
    if (c.refusal == LocalDeviceOptions::FOREIGN_TSI) {
        EXPECT_EQ(3u, capture->count("tsi received in U_CONNECT_PSK packet does not match tsi provided"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, LocalPskRefusal,
    ::testing::Values(RefusalCase{"busy", LocalDeviceOptions::BUSY, err_microserver_busy, 1, false},
                      RefusalCase{"no_8970", LocalDeviceOptions::NO_8970, err_device_missing_capabilities, 1, true},
                      RefusalCase{"wrong_echo", LocalDeviceOptions::WRONG_ECHO, err_challenge_failed, 1, false},
                      RefusalCase{"foreign_tsi", LocalDeviceOptions::FOREIGN_TSI, err_max_retransmissions, 3, false},
                      RefusalCase{"bad_trailer", LocalDeviceOptions::BAD_TRAILER, err_max_retransmissions, 3, false},
                      RefusalCase{"silence", LocalDeviceOptions::SILENCE, err_max_retransmissions, 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The verify phase counts its own sends: three U_VERIFY requests after the accepted answer,
// however many U_CONNECT_PSK the connect phase needed (on a loaded host the device's answer may
// come after the 100 ms resend, and a shared count would leave the verify phase fewer sends).
TEST(LocalPsk, VerifyPhaseHasItsOwnSendLimit) {
    LocalDeviceOptions options = deviceOptions();
    options.answerVerify = false;
    LocalDevice device(options);
    PskOutcomes outcome;
    LocalPskConnection c(connectOptions(true), peerOf(device, options), std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(make_error_code(err_max_retransmissions), errorOf(outcome.first()));
    const std::size_t connects = device.count(LC::U_CONNECT_PSK);
    EXPECT_GE(connects, 1u);
    EXPECT_LE(connects, 3u);
    auto sent = device.received();
    std::vector<steady_clock::time_point> verifies;
    for (const auto& r : sent) {
        if (r.type == LC::U_VERIFY) verifies.push_back(r.at);
    }
    ASSERT_EQ(3u, verifies.size());
    EXPECT_GE(verifies[2] - verifies[0], milliseconds(2 * kInterval - 20));
    EXPECT_EQ(TSI(kTsi, options.serverPeerPart, 0), sent.back().tsi);
}

// Only this attempt's answer may end the verify phase: a stale answer (another TSI) or one whose
// trailer does not check is dropped, and the attempt runs out of sends instead of succeeding.
TEST(LocalPsk, VerifyAnswerMustCarryTheAttemptsTsiAndAValidTrailer) {
    struct Case {
        const char* name;
        LocalDeviceOptions::VerifyAnswer answer;
        bool connects;
    } cases[] = {
        {"clear answer", LocalDeviceOptions::VERIFY_CLEAR, true},
        {"protected answer", LocalDeviceOptions::VERIFY_PROTECTED, true},
        {"stale answer of another attempt", LocalDeviceOptions::VERIFY_STALE_TSI, false},
        {"protected answer with a bad trailer", LocalDeviceOptions::VERIFY_BAD_TRAILER, false},
    };
    for (const auto& c : cases) {
        LocalDeviceOptions options = deviceOptions();
        options.verifyAnswer = c.answer;
        LocalDevice device(options);
        PskOutcomes outcome;
        LocalPskConnection connection(connectOptions(true), peerOf(device, options), std::ref(outcome));
        ASSERT_TRUE(outcome.wait()) << c.name;
        const LocalPskConnection::Outcome value = outcome.first();
        if (c.connects) {
            EXPECT_TRUE(boost::get<LocalPskResult>(&value)) << c.name << ": " << errorOf(value).message();
        } else {
            EXPECT_EQ(make_error_code(err_max_retransmissions), errorOf(value)) << c.name;
            EXPECT_EQ(3u, device.count(LC::U_VERIFY)) << c.name;
        }
    }
}

TEST(LocalPsk, WrongKeyIsNeverAnswered) {
    LocalDeviceOptions options = deviceOptions();
    options.psk = psk(0x43);
    LocalDevice device(options);
    PskOutcomes outcome;
    LocalPskConnection c(connectOptions(true), peerOf(device, options), std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(make_error_code(err_max_retransmissions), errorOf(outcome.first()));
}

// The first U_CONNECT_PSK that carries the cancel flag, waited for arrival by arrival: resends the
// client made before its abort reach the device ahead of the cancel (one socket, in order), and
// how many there were depends on how long the abort took. None when it never came.
boost::optional<LocalDevice::Received> waitForCancel(LocalDevice& device) {
    for (std::size_t n = 1; device.waitFor(LC::U_CONNECT_PSK, n, test::kDeadline); ++n) {
        std::size_t seen = 0;
        for (const auto& r : device.received()) {
            if (r.type != LC::U_CONNECT_PSK || ++seen != n) continue;
            if (r.flags & 0x02) return r;
            break;
        }
    }
    return boost::none;
}

// Cancelled in each phase: the device is told under the TSI of that phase, then 18, and is sent
// nothing more. The phase keeps resending until the abort, however late a loaded host makes it.
TEST(LocalPsk, AbortInEachPhase) {
    struct Case {
        const char* name;
        bool inVerify;
        bool destroy;
    } cases[] = {{"connect_abort", false, false}, {"connect_destroy", false, true},
                 {"verify_abort", true, false},   {"verify_destroy", true, true}};
    for (const auto& c : cases) {
        LocalDeviceOptions options = deviceOptions(c.inVerify ? LocalDeviceOptions::NONE : LocalDeviceOptions::SILENCE);
        options.answerVerify = false;
        LocalDevice device(options);
        PskOutcomes outcome;
        LocalConnectionOptions connect = connectOptions(true);
        // Sends for longer than the waits before the abort can take: the phase is still running then.
        connect.maxSends = static_cast<int32_t>(duration_cast<milliseconds>(3 * test::kDeadline).count() / kInterval);
        auto connection = std::make_unique<LocalPskConnection>(connect, peerOf(device, options), std::ref(outcome));
        ASSERT_TRUE(device.waitFor(c.inVerify ? LC::U_VERIFY : LC::U_CONNECT_PSK, 1, test::kDeadline)) << c.name;
        if (c.destroy) {
            connection.reset();
        } else {
            connection->abort();
        }
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_EQ(make_error_code(err_canceled), errorOf(outcome.first())) << c.name;
        const auto cancel = waitForCancel(device);
        ASSERT_TRUE(cancel) << c.name;
        EXPECT_EQ(c.inVerify ? TSI(kTsi, options.serverPeerPart, 0) : TSI(kTsi, 0, 0), cancel->tsi) << c.name;
        connection.reset();
        EXPECT_FALSE(outcome.wait(2, milliseconds(200))) << c.name;
        const auto last = device.received().back();
        EXPECT_EQ(LC::U_CONNECT_PSK, last.type) << c.name;
        EXPECT_EQ(0x02, last.flags & 0x02) << c.name;
    }
}

// Every level of every module on: the key never reaches the log, in any form.
TEST(LocalPsk, KeyStaysOutOfTheLog) {
    LogSetting restore(true);
    std::vector<std::unique_ptr<LogHandle>> modules;
    for (int m = 0; m < Log::MODULE_COUNT; ++m) {
        modules.push_back(std::make_unique<LogHandle>(nullptr, 0, static_cast<Log::module_t>(m)));
        modules.back()->enable(LogMask::all, __FILE__, __LINE__);
    }
    test::ScopedCapture capture;
    LocalDeviceOptions options = deviceOptions();
    options.psk->key.fill(0xA7);
    LocalDevice device(options);
    LocalConnectionOptions connect = connectOptions(true);
    connect.psk->key.fill(0xA7);
    connect.port = device.endpoint().port();
    DriverOutcomes outcome;
    LocalConnection connection(connect, std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    ASSERT_EQ(3, outcome.first().which()) << errorOf(outcome.first()).message();
    const auto lines = capture->lines();
    ASSERT_TRUE(capture->contains("dev-1: Sending "));  // trace lines are on
    for (const auto& line : lines) {
        std::string lower = line;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(std::string::npos, lower.find("a7a7a7a7")) << line;
        EXPECT_EQ(std::string::npos, lower.find("a7 a7 a7 a7")) << line;
    }
}

// ---- the driver

struct DriverCase {
    const char* name;
    bool devicePsk;
    bool deviceUnencrypted;
    bool withPsk;
    int alternative;
    TelvoErrors error;  // for alternative 0
    const char* warning;
};

class LocalDriver : public ::testing::TestWithParam<DriverCase> {};

TEST_P(LocalDriver, ChoosesTheWay) {
    const DriverCase c = GetParam();
    LocalDeviceOptions options = deviceOptions();
    options.items.clear();
    if (c.devicePsk) options.items[MicroInfo::LOCAL_CONNECTION_PSK] = "1";
    if (c.deviceUnencrypted) options.items[MicroInfo::LOCAL_CONNECTION] = "1";
    LocalDevice device(options);
    LocalConnectionOptions connect = connectOptions(c.withPsk);
    connect.port = device.endpoint().port();
    test::ScopedCapture capture;
    DriverOutcomes outcome;
    LocalConnection connection(connect, std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    const LocalConnectionResult result = outcome.first();
    ASSERT_EQ(c.alternative, result.which()) << errorOf(result).message();
    if (c.alternative == 0) {
        EXPECT_EQ(make_error_code(c.error), errorOf(result));
    }
    if (c.alternative == 1) {
        EXPECT_EQ(device.endpoint(), boost::get<LocalLegacyResult>(result).endpoint);
        EXPECT_TRUE(boost::get<LocalLegacyResult>(result).info.empty());
    }
    // Which connect the device was asked for, not how often: with the 100 ms resend interval of
    // these tests a loaded host resends a request whose answer is late, and counting datagrams
    // made the keyed row fail now and then.
    EXPECT_EQ(c.alternative == 2, device.count(LC::U_CONNECT) > 0);
    EXPECT_EQ(c.alternative == 3, device.count(LC::U_CONNECT_PSK) > 0);
    if (c.warning) {
        EXPECT_TRUE(capture->contains(c.warning));
    } else {
        EXPECT_FALSE(capture->contains("unauthenticated"));
        EXPECT_FALSE(capture->contains("legacy path"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LocalDriver,
    ::testing::Values(DriverCase{"psk_device_with_key", true, true, true, 3, err_success, nullptr},
                      DriverCase{"psk_device_without_key", true, true, false, 2, err_success, "unauthenticated"},
                      DriverCase{"unencrypted_device_with_key", false, true, true, 0, err_psk_connect_unsupported,
                                 nullptr},
                      DriverCase{"old_device_with_key", false, false, true, 0, err_psk_connect_unsupported, nullptr},
                      DriverCase{"old_device_without_key", false, false, false, 1, err_success, "legacy path"}),
    [](const auto& info) { return std::string(info.param.name); });

// A key is set but the device fails the keyed connect: that is the end, no unencrypted try.
TEST(LocalDriverFailure, KeyedFailureDoesNotFallBack) {
    LocalDeviceOptions options = deviceOptions();
    options.psk = psk(0x43);
    LocalDevice device(options);
    LocalConnectionOptions connect = connectOptions(true);
    connect.port = device.endpoint().port();
    DriverOutcomes outcome;
    LocalConnection connection(connect, std::ref(outcome));
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(make_error_code(err_max_retransmissions), errorOf(outcome.first()));
    EXPECT_EQ(0u, device.count(LC::U_CONNECT));
}

// Anyone on the network can answer first in the device's name and offer the keyed connect it
// cannot complete. With the connect automata's timing (three sends a second apart) one answer
// tried after the other would cost three seconds each; tried side by side, the device that
// proves the key connects at once. An answer naming a third host gets no packet there.
struct StrangerAnswers {
    const char* name;
    int silent;          // answers ahead of the device's that lead to a device that never answers
    bool wrongKey;       // one answer ahead leads to a device with another key
    bool thirdHost;      // one answer ahead names a device on another address than the announcer's
};

class LocalKeyed : public ::testing::TestWithParam<StrangerAnswers> {};

TEST_P(LocalKeyed, AnswersAheadOfTheDeviceCostNoTime) {
    const StrangerAnswers c = GetParam();
    test::loadConfiguration({"localDiscoveryTimeout=3000"});
    LocalDeviceOptions realOptions = deviceOptions();
    realOptions.answerDiscovery = false;
    LocalDevice real(realOptions);
    std::vector<std::unique_ptr<LocalDevice>> strangers;
    auto answerFor = [](const LocalDevice& at) {
        sim::DiscoveryAnswer a;
        a.id = "dev-1";
        a.address = at.endpoint().address().to_v4().to_uint();
        a.port = at.endpoint().port();
        a.items = {{MicroInfo::LOCAL_CONNECTION_PSK, "1"}};
        return a;
    };
    LocalDeviceOptions announcerOptions = deviceOptions(LocalDeviceOptions::SILENCE);
    for (int i = 0; i < c.silent; ++i) {
        LocalDeviceOptions o = deviceOptions(LocalDeviceOptions::SILENCE);
        o.answerDiscovery = false;
        strangers.push_back(std::make_unique<LocalDevice>(o));
    }
    if (c.wrongKey) {
        LocalDeviceOptions o = deviceOptions();
        o.psk = psk(0x43);
        o.answerDiscovery = false;
        strangers.push_back(std::make_unique<LocalDevice>(o));
    }
    std::unique_ptr<LocalDevice> third;
    if (c.thirdHost) {
        LocalDeviceOptions o = deviceOptions();
        o.answerDiscovery = false;
        o.bindAddress = boost::asio::ip::make_address("127.0.0.3");
        third = std::make_unique<LocalDevice>(o);
        announcerOptions.discoveryAnswers.push_back(answerFor(*third));
    }
    for (const auto& s : strangers) announcerOptions.discoveryAnswers.push_back(answerFor(*s));
    announcerOptions.discoveryAnswers.push_back(answerFor(real));
    LocalDevice announcer(announcerOptions);

    LocalConnectionOptions connect = connectOptions(true);
    connect.resendInterval = 1000;
    connect.port = announcer.endpoint().port();
    const auto started = steady_clock::now();
    DriverOutcomes outcome;
    LocalConnection connection(connect, std::ref(outcome));
    ASSERT_TRUE(outcome.wait(1, seconds(20)));
    const auto took = duration_cast<milliseconds>(outcome.firstTime() - started);
    const LocalConnectionResult result = outcome.first();
    ASSERT_EQ(3, result.which()) << errorOf(result).message();
    EXPECT_EQ(real.endpoint(), boost::get<LocalPskResult>(result).endpoint);
    EXPECT_LT(took, milliseconds(2000)) << c.name;
    EXPECT_EQ(1u, real.count(LC::U_VERIFY));
    // Every answer ahead had its attempt, side by side with the device's (its request, or the
    // notice of its abort, may still be on its way).
    for (const auto& s : strangers) EXPECT_TRUE(s->waitFor(LC::U_CONNECT_PSK, 1, test::kDeadline));
    if (third) {
        EXPECT_EQ(0u, third->count(LC::U_CONNECT_PSK));
    }
    test::loadConfiguration({});
}

INSTANTIATE_TEST_SUITE_P(Strangers, LocalKeyed,
                         ::testing::Values(StrangerAnswers{"four_silent", 4, false, false},
                                           StrangerAnswers{"wrong_key", 0, true, false},
                                           StrangerAnswers{"third_host", 0, false, true},
                                           StrangerAnswers{"all_of_them", 4, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocalDriverFailure, NoDeviceAndDestroyedHandles) {
    test::loadConfiguration({"localDiscoveryTimeout=300"});
    LocalDeviceOptions silent = deviceOptions(LocalDeviceOptions::SILENCE);
    silent.answerDiscovery = false;
    LocalDevice nobody(silent);
    LocalConnectionOptions connect = connectOptions(true);
    connect.port = nobody.endpoint().port();
    {
        DriverOutcomes outcome;
        LocalConnection connection(connect, std::ref(outcome));
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(make_error_code(err_device_not_found), errorOf(outcome.first()));
    }
    {
        DriverOutcomes outcome;
        auto connection = std::make_unique<LocalConnection>(connect, std::ref(outcome));
        connection.reset();  // during discovery
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(make_error_code(err_device_not_found), errorOf(outcome.first()));
        EXPECT_FALSE(outcome.wait(2, milliseconds(400)));
    }
    test::loadConfiguration({"localDiscoveryTimeout=2000"});
    LocalDevice device(deviceOptions(LocalDeviceOptions::SILENCE));  // answers discovery only
    connect.port = device.endpoint().port();
    {
        DriverOutcomes outcome;
        auto connection = std::make_unique<LocalConnection>(connect, std::ref(outcome));
        ASSERT_TRUE(device.waitFor(LC::U_CONNECT_PSK, 1, test::kDeadline));
        connection.reset();  // during the keyed connect
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(make_error_code(err_canceled), errorOf(outcome.first()));
        EXPECT_FALSE(outcome.wait(2, milliseconds(300)));
    }
}

// Aborted while the discovery answer may already be on its way: nothing is started after the
// abort. The device answers discovery but never a connect, so a connection started after the
// abort would only end at its send limit (23).
TEST(LocalDriverFailure, NothingStartsAfterAbort) {
    LocalDevice device(deviceOptions(LocalDeviceOptions::SILENCE));
    LocalConnectionOptions connect = connectOptions(false);
    connect.port = device.endpoint().port();
    for (int delay = 0; delay < 16; ++delay) {
        DriverOutcomes outcome;
        LocalConnection connection(connect, std::ref(outcome));
        std::this_thread::sleep_for(microseconds(200 * delay));
        connection.abort();
        ASSERT_TRUE(outcome.wait());
        const auto ec = errorOf(outcome.first());
        EXPECT_TRUE(ec == make_error_code(err_canceled) || ec == make_error_code(err_device_not_found))
            << delay << ": " << ec.message();
        connection.abort();
        EXPECT_FALSE(outcome.wait(2, milliseconds(50)));
    }
}

// Several streams' windows reach the device as one burst while its thread is busy with what came
// before: the socket keeps the burst for the thread to take, instead of dropping what exceeds the
// system's default buffer for the senders to resend (four streams of 512 segments of 1400 bytes).
TEST(LocalDeviceSocket, KeepsABurstOfSeveralStreamWindowsWhileItsThreadIsBusy) {
    std::ifstream maxFile("/proc/sys/net/core/rmem_max");
    long systemMax = 0;
    if (!(maxFile >> systemMax) || systemMax < LocalDevice::receiveBufferBytes) {
        GTEST_SKIP() << "the system caps receive buffers at " << systemMax << " bytes";
    }
    constexpr unsigned kBurst = 4 * 512;
    std::mutex mutex;
    std::condition_variable changed;
    bool burstSent = false;
    unsigned taken = 0;
    LocalDeviceOptions options = deviceOptions();
    options.dataPhase = [&](const std::vector<uint8_t>&, const boost::asio::ip::udp::endpoint&) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return burstSent; });  // busy until the whole burst waits
        ++taken;
        changed.notify_all();
        return true;
    };
    LocalDevice device(options);
    boost::asio::io_context io;
    boost::asio::ip::udp::socket sender(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::vector<uint8_t> segment(1400, 0x5a);  // not a discovery request: its first word is not 1
    for (unsigned i = 0; i < kBurst; ++i) sender.send_to(boost::asio::buffer(segment), device.endpoint());
    std::unique_lock<std::mutex> lock(mutex);
    burstSent = true;
    changed.notify_all();
    // Everything the socket kept is taken within the deadline; what it dropped never comes.
    changed.wait_for(lock, seconds(20), [&] { return taken == kBurst; });
    EXPECT_EQ(kBurst, taken);
}

}  // namespace
}  // namespace telvo
