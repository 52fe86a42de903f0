// Streams through the C interface, end to end: start-up with a temporary home, a profile made at
// test time, a session, and streams to the simulated device program, which serves every stream
// with the service given on its command line (echo, sink, source:N) and prints the totals of the
// streams it has finished. The device id 127.0.0.1 resolves to the simulated basestation (here,
// in-process), which relays the handshake to the device program; each test starts the program it
// needs on a port of its own, points the basestation at it, and opens its own session.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "comm/framing/packet_framing.h"
#include "comm/local_connection/discovery_utility.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/device/device_streams.h"
#include "peers/local_device/local_data_phase.h"
#include "peers/common/peer_process.h"
#include "peers/common/udp_peer_loop.h"
#include "support/handshake_pki.h"
#include "support/local_stream_device.h"
#include "support/loopback_only.h"
#include "support/user_profile.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"

namespace telvo {
namespace {

using Clock = std::chrono::steady_clock;
using peers::Bytes;
using peers::PeerProcess;
using peers::UdpEndpoint;

constexpr const char* kDeviceId = "127.0.0.1";
// The local device: discovery asks the configured device port of this host, where it answers; the
// remote attempt for that id finds no basestation at 127.0.0.2.
constexpr const char* kLocalId = "127.0.0.2";
constexpr const char* kPassword = "profile-secret";
constexpr const char* kProfile = "user1@example.com";

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// Byte `offset` of what the device's source service sends.
uint8_t sourceByte(uint64_t offset) { return static_cast<uint8_t>(offset % 251); }

void printLine(const char* line, size_t length) { std::fprintf(stderr, "%.*s\n", static_cast<int>(length), line); }

// What the device program reported after its latest finished stream.
struct DeviceTotals {
    uint64_t finished = 0, received = 0, sent = 0;
};

class StreamApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new test::TempDir();
        pki_ = new test::HandshakePki(home_->path(), kDeviceId);
        // Until a test starts the device program, the device id leads to the discard port, where
        // nothing answers. Each program binds a port of its own: a port given up by one program
        // and bound again by the next could be taken meanwhile by any other program on the machine.
        relay_ = new peers::BasestationRelay({{kDeviceId, loopback(9)}});
        basestation_ = new peers::UdpPeerLoop("127.0.0.1", 0, [](const Bytes& b, const UdpEndpoint& from) {
            ++relayed_;
            return relay_->handle(b, from);
        });
        basestation_->start();
        local_ = new test::LocalStreamDevice(kLocalId, device::StreamService::echo);
        test::confineDiscoveryToLoopback();

        const std::string data = home_->path() + "/home";
        dataDir_ = new std::string(data);
        test::writeUserProfile(*pki_, data, kPassword);
        // No STUN server: the connect does not wait for its answer. A short stream time-out keeps the
        // orderly close (twice the time-out) short. Each side
        // sends its own keep-alives, the device program every 5 s: a connection notices a device
        // that went away one second after that.
        test::writeText(data + "/configuration/telvo_config.ini",
                        "controllerUDPPorts=" + std::to_string(basestation_->port()) +
                            "\nuDevicePort=" + std::to_string(local_->device.device().endpoint().port()) +
                            "\nlocalDiscoveryTimeout=300\ndisableWebsocketHandshake=true\nstunServerDNS=\n"
                            "microKeepAliveInterval=1000\nmicroKeepAliveTimeOut=6000\n"
                            "streamDefaultTimeoutMsec=250\n" +
                            (std::getenv("TELVO_TEST_LOG") != nullptr ? "logSetting=*.all\n" : ""));
        ASSERT_EQ(TELVO_OK, telvoStartup(data.c_str()));
        test::resolveOnlyLiterals();
        if (std::getenv("TELVO_TEST_LOG") != nullptr) telvoRegisterLogCallback(&printLine);
    }
    static void TearDownTestSuite() {
        basestation_->stop();
        // The local device's framings run on the library's io service: they go before it does.
        delete local_;
        telvoShutdown();
        DiscoveryUtility::setInterfaceSource(nullptr);
        delete basestation_;
        delete relay_;
        delete pki_;
        delete home_;
        delete dataDir_;
    }

    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(TELVO_OK, telvoCloseSession(session_));
        }
        device_.reset();
        if (relay_ != nullptr) relay_->setDevice(kDeviceId, loopback(9));
    }

    static std::vector<std::string> deviceArguments(const std::string& service) {
        return {"--cert=" + pki_->deviceCert, "--key=" + pki_->deviceKey, "--roots=" + pki_->caCert,
                "--gateway=127.0.0.1:9", "--streams=" + service};
    }

    // The device program with the service, and a session.
    void start(const std::string& service) {
        device_ = std::make_unique<PeerProcess>(SIM_DEVICE, deviceArguments(service));
        relay_->setDevice(kDeviceId, loopback(device_->port()));
        ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    }

    telvo_opaque_stream* open(const char* host = kDeviceId) {
        telvo_opaque_stream* stream = nullptr;
        EXPECT_EQ(TELVO_OK, telvoStreamOpen(&stream, session_, host));
        EXPECT_NE(nullptr, stream);
        return stream;
    }

    // Waits for the device's report of its `finished`th stream.
    DeviceTotals deviceTotalsAfter(uint64_t finished) {
        DeviceTotals totals;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (totals.finished < finished && Clock::now() < deadline) {
            const std::string line = device_->waitForLine(
                "streams finished ",
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (line.empty()) break;
            unsigned long long f = 0, r = 0, s = 0;
            if (std::sscanf(line.c_str(), "streams finished %llu received %llu sent %llu", &f, &r, &s) == 3) {
                totals = {f, r, s};
            }
        }
        return totals;
    }

    static void setReceiveTimeout(telvo_opaque_stream* stream, int32_t ms) {
        ASSERT_EQ(TELVO_OK, telvoStreamSetOption(stream, TELVO_STREAM_OPTION_RECV_TIMEOUT, &ms, sizeof ms));
    }

    // Reads until the stream ends (or `limit` bytes came, when given): the bytes and the status
    // that ended the reading.
    static std::pair<std::vector<uint8_t>, int> readAll(telvo_opaque_stream* stream, size_t limit = SIZE_MAX) {
        std::vector<uint8_t> got;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            size_t n = 0;
            const int status = telvoStreamReadIntoBuf(stream, buffer.data(), buffer.size(), &n);
            if (status != TELVO_OK) return {got, status};
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            if (got.size() >= limit) return {got, TELVO_OK};
        }
    }

    std::unique_ptr<PeerProcess> device_;
    telvo_opaque_handle* session_ = nullptr;

    static test::TempDir* home_;
    static std::string* dataDir_;
    static test::HandshakePki* pki_;
    static peers::BasestationRelay* relay_;
    static peers::UdpPeerLoop* basestation_;
    static test::LocalStreamDevice* local_;
    // Datagrams the basestation has handled.
    static inline std::atomic<uint64_t> relayed_{0};
};

test::TempDir* StreamApi::home_ = nullptr;
std::string* StreamApi::dataDir_ = nullptr;
test::HandshakePki* StreamApi::pki_ = nullptr;
peers::BasestationRelay* StreamApi::relay_ = nullptr;
peers::UdpPeerLoop* StreamApi::basestation_ = nullptr;
test::LocalStreamDevice* StreamApi::local_ = nullptr;

std::vector<uint8_t> randomBytes(size_t size, unsigned seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

TEST_F(StreamApi, EchoReturnsTenMegabytesIntactAndTheClientCloses) {
    start("echo");
    // The device named by a URL, as an application may give it.
    telvo_opaque_stream* stream = open("telvo://127.0.0.1/");
    ASSERT_NE(nullptr, stream);
    telvo_connection_type type = TELVO_CONNECTION_TYPE_UNKNOWN;
    ASSERT_EQ(TELVO_OK, telvoStreamConnectionType(stream, &type));
    EXPECT_NE(TELVO_CONNECTION_TYPE_UNKNOWN, type);

    const std::vector<uint8_t> sent = randomBytes(10 * 1024 * 1024, 7);
    // The echo comes back while the rest still goes out: reading and writing on two threads.
    auto reader = std::async(std::launch::async, [&] { return readAll(stream, sent.size()); });
    int writeStatus = TELVO_OK;
    constexpr size_t kChunk = 256 * 1024;
    for (size_t at = 0; at < sent.size() && writeStatus == TELVO_OK; at += kChunk) {
        writeStatus = telvoStreamWrite(stream, reinterpret_cast<const char*>(sent.data() + at),
                                       std::min(kChunk, sent.size() - at));
    }
    EXPECT_EQ(TELVO_OK, writeStatus);
    ASSERT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(60)));
    const auto got = reader.get();
    EXPECT_EQ(TELVO_OK, got.second);
    ASSERT_EQ(sent.size(), got.first.size());
    EXPECT_TRUE(got.first == sent) << "the echo differs from what was sent";

    EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
    const DeviceTotals totals = deviceTotalsAfter(1);
    EXPECT_EQ(1u, totals.finished);
    EXPECT_EQ(sent.size(), totals.received);
    EXPECT_EQ(sent.size(), totals.sent);
}

TEST_F(StreamApi, TheLocalPathCarriesStreams) {
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    telvo_opaque_stream* stream = open(kLocalId);
    ASSERT_NE(nullptr, stream);
    telvo_connection_type type = TELVO_CONNECTION_TYPE_UNKNOWN;
    ASSERT_EQ(TELVO_OK, telvoStreamConnectionType(stream, &type));
    EXPECT_EQ(TELVO_CONNECTION_TYPE_LOCAL, type);
    const uint64_t before = local_->received();
    const std::vector<uint8_t> sent = randomBytes(512 * 1024, 11);
    auto reader = std::async(std::launch::async, [&] { return readAll(stream, sent.size()); });
    EXPECT_EQ(TELVO_OK, telvoStreamWrite(stream, reinterpret_cast<const char*>(sent.data()), sent.size()));
    ASSERT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(30)));
    const auto got = reader.get();
    EXPECT_EQ(TELVO_OK, got.second);
    EXPECT_TRUE(got.first == sent) << "the echo differs from what was sent";
    EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
    EXPECT_EQ(before + sent.size(), local_->received());
}

TEST_F(StreamApi, SinkCountsEveryByteWritten) {
    start("sink");
    telvo_opaque_stream* stream = open();
    ASSERT_NE(nullptr, stream);
    const std::vector<uint8_t> data = randomBytes(3 * 1024 * 1024 + 17, 3);
    // One large write and a few small ones, the last of 1 byte.
    ASSERT_EQ(TELVO_OK, telvoStreamWrite(stream, reinterpret_cast<const char*>(data.data()), data.size() - 1001));
    ASSERT_EQ(TELVO_OK, telvoStreamWrite(stream, reinterpret_cast<const char*>(data.data()) + data.size() - 1001, 1000));
    ASSERT_EQ(TELVO_OK, telvoStreamWrite(stream, reinterpret_cast<const char*>(data.data()) + data.size() - 1, 1));
    EXPECT_EQ(TELVO_OK, telvoStreamWrite(stream, nullptr, 0));
    EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
    const DeviceTotals totals = deviceTotalsAfter(1);
    EXPECT_EQ(1u, totals.finished);
    EXPECT_EQ(data.size(), totals.received);
    EXPECT_EQ(0u, totals.sent);
}

TEST_F(StreamApi, SourceSendsExactlyItsBytesThenTheEnd) {
    constexpr uint64_t kBytes = 1000 * 1000 + 123;
    start("source:" + std::to_string(kBytes));
    telvo_opaque_stream* stream = open();
    ASSERT_NE(nullptr, stream);
    // telvoStreamRead: library buffers of at most 1400 bytes each.
    std::vector<uint8_t> got;
    int status = TELVO_OK;
    size_t largest = 0;
    while (status == TELVO_OK) {
        char* buffer = nullptr;
        size_t n = 0;
        status = telvoStreamRead(stream, &buffer, &n);
        if (status != TELVO_OK) break;
        ASSERT_NE(nullptr, buffer);
        got.insert(got.end(), buffer, buffer + n);
        largest = std::max(largest, n);
        telvoFree(buffer);
    }
    // The device's end, after every byte: the stream is closed.
    EXPECT_EQ(TELVO_STREAM_CLOSED, status);
    EXPECT_LE(largest, 1400u);
    ASSERT_EQ(kBytes, got.size());
    size_t wrong = 0;
    for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != sourceByte(i);
    EXPECT_EQ(0u, wrong);
    // Reading on after the end answers the end again.
    size_t n = 0;
    char byte;
    EXPECT_EQ(TELVO_STREAM_CLOSED, telvoStreamReadIntoBuf(stream, &byte, 1, &n));

    const auto start = Clock::now();
    EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    // The handle is gone with its close.
    EXPECT_EQ(TELVO_INVALID_STREAM, telvoStreamReadIntoBuf(stream, &byte, 1, &n));
    EXPECT_EQ(TELVO_INVALID_STREAM, telvoStreamClose(stream));
}

TEST_F(StreamApi, ReceiveTimeOutsBoundTheWaitOnASilentStream) {
    start("sink");
    telvo_opaque_stream* stream = open();
    ASSERT_NE(nullptr, stream);
    struct Row {
        int32_t ms;
        std::chrono::milliseconds atLeast, below;
    };
    for (const Row& row : {Row{0, std::chrono::milliseconds(0), std::chrono::milliseconds(500)},
                           Row{-5, std::chrono::milliseconds(0), std::chrono::milliseconds(500)},
                           Row{150, std::chrono::milliseconds(150), std::chrono::milliseconds(1500)}}) {
        SCOPED_TRACE(row.ms);
        setReceiveTimeout(stream, row.ms);
        char* buffer = nullptr;
        size_t n = 99;
        const auto start = Clock::now();
        ASSERT_EQ(TELVO_OK, telvoStreamRead(stream, &buffer, &n));
        const auto took = Clock::now() - start;
        EXPECT_EQ(0u, n);
        // A zero-length buffer all the same, released like any other.
        EXPECT_NE(nullptr, buffer);
        telvoFree(buffer);
        EXPECT_GE(took, row.atLeast);
        EXPECT_LT(took, row.below);
    }
    // No room to read into: answered at once, also without a time-out.
    setReceiveTimeout(stream, -1);
    size_t n = 99;
    EXPECT_EQ(TELVO_OK, telvoStreamReadIntoBuf(stream, nullptr, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
}

TEST_F(StreamApi, AWaitingReadWakesOnDataAndATimedOutReadLosesNothing) {
    start("echo");
    telvo_opaque_stream* stream = open();
    ASSERT_NE(nullptr, stream);
    // A read with room for much more times out on the silent stream; what arrives afterwards
    // comes with the next reads, in order, also through reads smaller than that one.
    setReceiveTimeout(stream, 100);
    std::vector<char> large(64 * 1024);
    size_t n = 99;
    ASSERT_EQ(TELVO_OK, telvoStreamReadIntoBuf(stream, large.data(), large.size(), &n));
    EXPECT_EQ(0u, n);
    const std::vector<uint8_t> sent = randomBytes(3000, 5);
    ASSERT_EQ(TELVO_OK, telvoStreamWrite(stream, reinterpret_cast<const char*>(sent.data()), sent.size()));
    setReceiveTimeout(stream, 10000);
    std::vector<uint8_t> got;
    while (got.size() < sent.size()) {
        char small[100];
        const auto start = Clock::now();
        ASSERT_EQ(TELVO_OK, telvoStreamReadIntoBuf(stream, small, sizeof small, &n));
        ASSERT_LT(Clock::now() - start, std::chrono::seconds(5)) << "after " << got.size() << " bytes";
        ASSERT_NE(0u, n) << "after " << got.size() << " bytes";
        got.insert(got.end(), small, small + n);
    }
    EXPECT_TRUE(got == sent) << "the echo differs from what was sent";

    // A read already waiting with a long time-out returns with the data, not at its time-out.
    std::promise<void> reading;
    auto reader = std::async(std::launch::async, [&] {
        char byte = 0;
        size_t count = 0;
        reading.set_value();
        const auto start = Clock::now();
        const int status = telvoStreamReadIntoBuf(stream, &byte, 1, &count);
        return std::make_tuple(status, count, byte, Clock::now() - start);
    });
    reading.get_future().wait();
    ASSERT_EQ(TELVO_OK, telvoStreamWrite(stream, "z", 1));
    ASSERT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(20)));
    const auto [status, count, byte, took] = reader.get();
    EXPECT_EQ(TELVO_OK, status);
    EXPECT_EQ(1u, count);
    EXPECT_EQ('z', byte);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
}

TEST_F(StreamApi, OptionsHandlesAndArgumentsAreChecked) {
    start("sink");
    telvo_opaque_stream* stream = open();
    ASSERT_NE(nullptr, stream);
    telvo_opaque_stream* const unknown = reinterpret_cast<telvo_opaque_stream*>(uintptr_t{0x5000});
    const int32_t ms = 10;
    const int64_t wide = 10;
    const int16_t narrow = 10;
    struct Row {
        const char* name;
        telvo_opaque_stream* stream;
        int option;
        const void* value;
        size_t length;
        int status;
    };
    for (const Row& r : {Row{"receive", stream, TELVO_STREAM_OPTION_RECV_TIMEOUT, &ms, 4, TELVO_OK},
                         Row{"send", stream, TELVO_STREAM_OPTION_SEND_TIMEOUT, &ms, 4, TELVO_OK},
                         Row{"receive, 8 bytes", stream, TELVO_STREAM_OPTION_RECV_TIMEOUT, &wide, 8, 23},
                         Row{"send, 2 bytes", stream, TELVO_STREAM_OPTION_SEND_TIMEOUT, &narrow, 2, 23},
                         Row{"receive, no value", stream, TELVO_STREAM_OPTION_RECV_TIMEOUT, nullptr, 0, 23},
                         Row{"option 0", stream, 0, &ms, 4, 22},
                         Row{"option 3", stream, 3, &ms, 4, 22},
                         Row{"unknown handle first", unknown, 3, &ms, 2, TELVO_INVALID_STREAM}}) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.status, telvoStreamSetOption(r.stream, static_cast<telvo_stream_option>(r.option), r.value, r.length));
    }

    char buffer[8];
    char* text = nullptr;
    size_t n = 0;
    telvo_connection_type type;
    telvo_opaque_stream* out = nullptr;
    telvo_opaque_handle* const noSession = reinterpret_cast<telvo_opaque_handle*>(uintptr_t{0x7000});
    struct Call {
        const char* name;
        std::function<int()> run;
        int status;
    };
    const std::vector<Call> calls = {
        {"read, unknown handle", [&] { return telvoStreamRead(unknown, &text, &n); }, TELVO_INVALID_STREAM},
        {"read into, unknown handle", [&] { return telvoStreamReadIntoBuf(unknown, buffer, 8, &n); }, TELVO_INVALID_STREAM},
        {"write, unknown handle", [&] { return telvoStreamWrite(unknown, "abc", 3); }, TELVO_INVALID_STREAM},
        {"close, unknown handle", [&] { return telvoStreamClose(unknown); }, TELVO_INVALID_STREAM},
        {"type, unknown handle", [&] { return telvoStreamConnectionType(unknown, &type); }, TELVO_INVALID_STREAM},
        {"read, null handle", [&] { return telvoStreamRead(nullptr, &text, &n); }, TELVO_INVALID_STREAM},
        {"read, no out", [&] { return telvoStreamRead(stream, nullptr, &n); }, TELVO_ILLEGAL_PARAMETER},
        {"read into, no buffer", [&] { return telvoStreamReadIntoBuf(stream, nullptr, 8, &n); }, TELVO_ILLEGAL_PARAMETER},
        {"read into, no count", [&] { return telvoStreamReadIntoBuf(stream, buffer, 8, nullptr); }, TELVO_ILLEGAL_PARAMETER},
        {"write, no data", [&] { return telvoStreamWrite(stream, nullptr, 3); }, TELVO_ILLEGAL_PARAMETER},
        {"type, no out", [&] { return telvoStreamConnectionType(stream, nullptr); }, TELVO_ILLEGAL_PARAMETER},
        {"open, no out", [&] { return telvoStreamOpen(nullptr, session_, kDeviceId); }, TELVO_ILLEGAL_PARAMETER},
        {"open, no host", [&] { return telvoStreamOpen(&out, session_, nullptr); }, TELVO_ILLEGAL_PARAMETER},
        {"open, unknown session", [&] { return telvoStreamOpen(&out, noSession, kDeviceId); }, TELVO_INVALID_SESSION},
        {"open, null session", [&] { return telvoStreamOpen(&out, nullptr, kDeviceId); }, TELVO_INVALID_SESSION},
        // A host with a port or a path is not a device name; the basestation knows no "localhost".
        {"open, host with port", [&] { return telvoStreamOpen(&out, session_, "127.0.0.1:80"); }, TELVO_CONNECT_FAILED},
        {"open, host with path", [&] { return telvoStreamOpen(&out, session_, "127.0.0.1/x"); }, TELVO_CONNECT_FAILED},
        {"open, unknown device", [&] { return telvoStreamOpen(&out, session_, "localhost"); }, TELVO_CONNECT_FAILED},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.run());
        EXPECT_EQ(nullptr, out) << "a failed open stored a handle";
    }
    // The stream is still usable after all of that.
    EXPECT_EQ(TELVO_OK, telvoStreamWrite(stream, "abc", 3));
    EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
    EXPECT_EQ(3u, deviceTotalsAfter(1).received);
}

TEST_F(StreamApi, TwoStreamsToOneDeviceAreIndependent) {
    start("echo");
    telvo_opaque_stream* first = open();
    telvo_opaque_stream* second = open(kDeviceId);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    ASSERT_EQ(TELVO_OK, telvoStreamWrite(first, "first", 5));
    ASSERT_EQ(TELVO_OK, telvoStreamWrite(second, "second", 6));
    EXPECT_EQ("second", [&] {
        auto got = readAll(second, 6).first;
        return std::string(got.begin(), got.end());
    }());
    EXPECT_EQ("first", [&] {
        auto got = readAll(first, 5).first;
        return std::string(got.begin(), got.end());
    }());
    EXPECT_EQ(TELVO_OK, telvoStreamClose(first));
    // A closed handle is never issued again: it keeps naming no stream.
    telvo_opaque_stream* third = open();
    ASSERT_NE(nullptr, third);
    EXPECT_NE(first, third);
    EXPECT_EQ(TELVO_INVALID_STREAM, telvoStreamWrite(first, "x", 1));
    EXPECT_EQ(TELVO_OK, telvoStreamClose(third));
    EXPECT_EQ(TELVO_OK, telvoStreamClose(second));
    const DeviceTotals totals = deviceTotalsAfter(3);
    EXPECT_EQ(3u, totals.finished);
    EXPECT_EQ(11u, totals.received);
}

// Streams one after another on one connection, more than the device program's reports of them
// (a line per finished stream, which the test reads only at the end) fill in a pipe: each open is
// answered. A device held up on its output stopped answering anything after about 1,500 of them.
TEST_F(StreamApi, ManyStreamsOneAfterAnotherAreEachAnswered) {
    start("echo");
    // About 75 KB of reports.
    constexpr unsigned kStreams = 1700;
    for (unsigned i = 0; i < kStreams; ++i) {
        telvo_opaque_stream* stream = nullptr;
        ASSERT_EQ(TELVO_OK, telvoStreamOpen(&stream, session_, kDeviceId)) << "stream " << i;
        ASSERT_EQ(TELVO_OK, telvoStreamWrite(stream, "x", 1)) << "stream " << i;
        const auto got = readAll(stream, 1);
        ASSERT_EQ(TELVO_OK, got.second) << "stream " << i;
        EXPECT_EQ(std::vector<uint8_t>{'x'}, got.first);
        ASSERT_EQ(TELVO_OK, telvoStreamClose(stream)) << "stream " << i;
    }
    const DeviceTotals totals = deviceTotalsAfter(kStreams);
    EXPECT_EQ(kStreams, totals.finished);
    EXPECT_EQ(kStreams, totals.received);
}

// A stream whose reading does not end by itself: the test then closes it from another thread,
// which ends the read, so that a fault fails the test instead of hanging it.
std::pair<int, Clock::duration> readUntilEnd(telvo_opaque_stream* stream, std::chrono::seconds limit) {
    const auto start = Clock::now();
    auto reader = std::async(std::launch::async, [&] {
        std::vector<char> buffer(64 * 1024);
        size_t n = 0;
        int status;
        while ((status = telvoStreamReadIntoBuf(stream, buffer.data(), buffer.size(), &n)) == TELVO_OK) {
        }
        return status;
    });
    if (reader.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the read did not end";
        telvoStreamClose(stream);
    }
    const int status = reader.get();
    return {status, Clock::now() - start};
}

TEST_F(StreamApi, ADeviceThatGoesAwayEndsTheStreamWithAStatus) {
    start("source:1000000000");
    telvo_opaque_stream* stream = open();
    ASSERT_NE(nullptr, stream);
    const auto first = readAll(stream, 200 * 1000);
    ASSERT_EQ(TELVO_OK, first.second);
    device_->kill();
    // The connection's keep-alive time-out (6 s) notices it; the stream ends with it.
    const auto end = readUntilEnd(stream, std::chrono::seconds(25));
    EXPECT_TRUE(end.first == TELVO_STREAM_CLOSED || end.first == TELVO_ABORTED) << end.first;
    EXPECT_LT(end.second, std::chrono::seconds(15));
    // Writing to the ended stream fails too, and the close answers at once.
    EXPECT_EQ(TELVO_STREAM_CLOSED, telvoStreamWrite(stream, "x", 1));
    const auto start = Clock::now();
    EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(StreamApi, ACloseEndsAReadWaitingOnAnotherThread) {
    start("sink");
    telvo_opaque_stream* stream = open();
    ASSERT_NE(nullptr, stream);
    std::promise<void> reading;
    auto reader = std::async(std::launch::async, [&] {
        char buffer[64];
        size_t n = 0;
        int status;
        reading.set_value();
        while ((status = telvoStreamReadIntoBuf(stream, buffer, sizeof buffer, &n)) == TELVO_OK) {
        }
        return status;
    });
    reading.get_future().wait();
    EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
    ASSERT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(10)));
    // The end of the stream, or the handle already gone when the read looked it up again.
    const int status = reader.get();
    EXPECT_TRUE(status == TELVO_STREAM_CLOSED || status == TELVO_ABORTED || status == TELVO_INVALID_STREAM) << status;
}

TEST_F(StreamApi, ClosingTheSessionEndsItsStreams) {
    start("echo");
    telvo_opaque_stream* stream = open();
    ASSERT_NE(nullptr, stream);
    ASSERT_EQ(TELVO_OK, telvoStreamWrite(stream, "ping", 4));
    ASSERT_EQ(4u, readAll(stream, 4).first.size());
    ASSERT_EQ(TELVO_OK, telvoCloseSession(session_));
    session_ = nullptr;
    const auto end = readUntilEnd(stream, std::chrono::seconds(20));
    EXPECT_TRUE(end.first == TELVO_STREAM_CLOSED || end.first == TELVO_ABORTED) << end.first;
    EXPECT_LT(end.second, std::chrono::seconds(10));
    EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
    EXPECT_EQ(TELVO_INVALID_STREAM, telvoStreamClose(stream));
}

TEST_F(StreamApi, ShutdownEndsTheStreamsLeftOpen) {
    start("sink");
    telvo_opaque_stream* stream = open();
    ASSERT_NE(nullptr, stream);
    ASSERT_EQ(TELVO_OK, telvoStreamWrite(stream, "abc", 3));
    // Neither the stream nor its session is closed.
    ASSERT_EQ(TELVO_OK, telvoShutdown());
    session_ = nullptr;
    EXPECT_EQ(TELVO_NOT_STARTED, telvoStreamWrite(stream, "x", 1));
    // The device learns of the end (the reset may overtake the bytes, which were only handed over).
    EXPECT_EQ(1u, deviceTotalsAfter(1).finished);
    // A handle from before the shutdown names no stream afterwards.
    ASSERT_EQ(TELVO_OK, telvoStartup(dataDir_->c_str()));
    EXPECT_EQ(TELVO_INVALID_STREAM, telvoStreamClose(stream));
}

TEST_F(StreamApi, AnOpenTheDeviceRefusesEndsAtOnce) {
    start("refuse");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "connecting first" : "on the connection made");
        const auto begin = Clock::now();
        telvo_opaque_stream* stream = nullptr;
        EXPECT_EQ(TELVO_FAILED, telvoStreamOpen(&stream, session_, kDeviceId));
        EXPECT_EQ(nullptr, stream);
        // The open's own limit is 8 s; the device's reset comes within milliseconds.
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(i == 0 ? 5 : 3));
    }
}

TEST_F(StreamApi, ACloseReturnsOnceTheDeviceHasOurEnd) {
    start("echo");
    constexpr int kStreams = 5;
    std::vector<Clock::duration> took;
    for (int i = 0; i < kStreams; ++i) {
        telvo_opaque_stream* stream = open();
        ASSERT_NE(nullptr, stream);
        ASSERT_EQ(TELVO_OK, telvoStreamWrite(stream, "ping", 4));
        ASSERT_EQ(4u, readAll(stream, 4).first.size());
        const auto begin = Clock::now();
        EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
        took.push_back(Clock::now() - begin);
    }
    std::sort(took.begin(), took.end());
    const auto median = took[kStreams / 2];
    std::printf("close median %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(median).count()));
    // The wait after the orderly end alone is twice the stream time-out (250 ms here).
    EXPECT_LT(median, std::chrono::milliseconds(250));
    // The engine still completes each orderly end with the device.
    EXPECT_EQ(static_cast<uint64_t>(kStreams), deviceTotalsAfter(kStreams).finished);
}

TEST_F(StreamApi, AWriteHonoursTheSendTimeOut) {
    start("echo");
    telvo_opaque_stream* stream = open();
    ASSERT_NE(nullptr, stream);
    const int32_t limitMs = 300;
    ASSERT_EQ(TELVO_OK, telvoStreamSetOption(stream, TELVO_STREAM_OPTION_SEND_TIMEOUT, &limitMs, sizeof limitMs));
    // Nothing is read: the echo stops taking bytes once it cannot send, and the windows fill.
    const std::vector<uint8_t> chunk = randomBytes(64 * 1024, 7);
    int full = 0;
    for (int i = 0; i < 600 && full == 0; ++i) {
        auto write = std::async(std::launch::async, [&] {
            return telvoStreamWrite(stream, reinterpret_cast<const char*>(chunk.data()), chunk.size());
        });
        if (write.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "write " << i << " ignored the send time-out";
            telvoStreamClose(stream);
            return;
        }
        const int status = write.get();
        ASSERT_TRUE(status == TELVO_OK || status == TELVO_BUFFER_FULL) << status;
        full += status == TELVO_BUFFER_FULL ? 1 : 0;
    }
    EXPECT_EQ(1, full) << "the windows never filled";
    // Without a limit a write waits; a close from another thread ends it.
    const int32_t unlimited = -1;
    ASSERT_EQ(TELVO_OK, telvoStreamSetOption(stream, TELVO_STREAM_OPTION_SEND_TIMEOUT, &unlimited, sizeof unlimited));
    auto blocked = std::async(std::launch::async, [&] {
        return telvoStreamWrite(stream, reinterpret_cast<const char*>(chunk.data()), chunk.size());
    });
    EXPECT_EQ(std::future_status::timeout, blocked.wait_for(std::chrono::milliseconds(200)));
    EXPECT_EQ(TELVO_OK, telvoStreamClose(stream));
    ASSERT_EQ(std::future_status::ready, blocked.wait_for(std::chrono::seconds(10)));
    const int status = blocked.get();
    EXPECT_TRUE(status == TELVO_STREAM_CLOSED || status == TELVO_INVALID_STREAM) << status;
}

// No device answers: every open waits in the connect until the session is closed.
TEST_F(StreamApi, ClosingTheSessionEndsTheOpensWaitingInItsConnect) {
    ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
    const uint64_t before = relayed_.load();
    constexpr int kCallers = 8;
    std::vector<std::future<std::pair<int, Clock::time_point>>> callers;
    // Each caller is given the handle: one that starts late must still open on the session being
    // closed, not read the fixture's member as it is cleared.
    auto* const session = session_;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(std::async(std::launch::async, [session] {
            telvo_opaque_stream* stream = nullptr;
            const int status = telvoStreamOpen(&stream, session, kDeviceId);
            return std::make_pair(status, Clock::now());
        }));
    }
    // The connect has reached the basestation.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (relayed_.load() == before && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_GT(relayed_.load(), before);
    for (auto& c : callers) ASSERT_EQ(std::future_status::timeout, c.wait_for(std::chrono::seconds(0)));
    const auto closed = Clock::now();
    ASSERT_EQ(TELVO_OK, telvoCloseSession(session_));
    session_ = nullptr;
    Clock::duration last{};
    for (auto& c : callers) {
        ASSERT_EQ(std::future_status::ready, c.wait_for(std::chrono::seconds(30)));
        const auto ended = c.get();
        EXPECT_EQ(TELVO_INVALID_SESSION, ended.first);
        last = std::max(last, ended.second - closed);
    }
    std::printf("callers ended %lld ms after the close\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(last).count()));
    // Without the abort they wait for the rendezvous to time out, seconds more; the margin is for a
    // loaded machine running the sanitizer build.
    EXPECT_LT(last, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace telvo
