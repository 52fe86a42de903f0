// The packet framing against raw UDP on this machine, measured in the same run:
//   1. request/response round trip: a client packet framing's sendRecv to the simulated device's
//      framing (AES-CBC/HMAC-SHA256 suite 8970) against a raw UDP ping-pong; p50 and p99;
//   2. one-way user data, 1400-byte messages sealed by the framing and sent through the UDP
//      transceiver as fast as it takes them, against raw 1400-byte sendto calls; what arrived at
//      the receiving end is printed beside (the simulated device's receive path is test code and
//      drops what it cannot take in time, as a raw receiver does).
// Only the ratios mean something on a shared machine.
// Usage: bench_framing [seconds per figure] [figures to run, e.g. 2; both by default]

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/configuration.h"
#include "bench_usage.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/cryptohelper.h"
#include "crypto/cryptocontext.h"
#include "peers/device/device_data_phase.h"
#include "util/buffer.h"

namespace {

using Clock = std::chrono::steady_clock;
using telvo::peers::Bytes;
using telvo::peers::UdpEndpoint;
using udp = boost::asio::ip::udp;

constexpr size_t kPayload = 1400;
// Set once by main before any figure runs; every timed loop reads it for its deadline.
double secondsPerFigure = 2.0;
// The key helpers of both ends are made with this value, and the device's key lookup compares its
// cp and sp with those of the value it is handed.
const telvo::TSI kTsi(11, 22, 33);

// Leaves the library with the settings an empty telvo_config.ini gives, so the figures do not
// depend on a configuration on the machine. main calls this before it builds the FramingPair. The
// directory is needed only while the file is read and goes straight after; any failure ends the
// run with status 2.
void loadConfiguration() {
    char pattern[] = "/tmp/telvo_bench_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) std::exit(2);
    { std::ofstream out(std::string(dir) + "/telvo_config.ini"); }
    if (!telvo::Configuration::instance->readConfigFile(dir, true, "")) std::exit(2);
    std::filesystem::remove_all(dir);
}

// Both ends derive their keys from the same 96 bytes and differ only in the initiator flag, so the
// client must pass true and the device false. The bytes are a fixed pattern cut to eight bits:
// index 0 gives 1, index 1 gives 14, index 20 gives 261, stored as 5.
std::shared_ptr<telvo::CryptoHelper> keys(bool initiator) {
    auto c = telvo::CryptoContext::create();
    c->setDataMode(telvo::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    Bytes material(96);
    for (unsigned i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 13 + 1);
    c->initUtelvoSharedKey(initiator, telvo::BufAccess(material.data(), 96));
    return telvo::CryptoHelper::createHelper(c, kTsi, 2);
}

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

struct Percentiles {
    double p50, p99;
    size_t samples;
    telvo_bench::Usage::Per per;
};

// Takes the samples by value because it sorts them. With 1000 samples p50 is the element at index
// 500 and p99 the one at index 990. The usage member is left blank for the caller to fill in.
Percentiles percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    // Without this the indexing below would read from an empty vector; zeros stand for no samples.
    if (us.empty()) return {0, 0, 0, {}};
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], us.size(), {}};
}

// ---- raw references

Percentiles rawPingPong() {
    boost::asio::io_context io;
    // Port 0 lets the system pick free ports, so the echo's address has to be asked from the
    // socket.
    udp::socket echo(io, loopback(0)), client(io, loopback(0));
    std::atomic<bool> running{true};
    std::thread echoer([&] {
        Bytes b(2048);
        udp::endpoint from;
        while (running) {
            boost::system::error_code ec;
            const size_t n = echo.receive_from(boost::asio::buffer(b), from, 0, ec);
            if (ec) return;
            echo.send_to(boost::asio::buffer(b.data(), n), from, 0, ec);
        }
    });
    // Eight bytes, the same request length that framingRoundTrip sends, so the two figures compare
    // like with like.
    Bytes request(8, 1), answer(2048);
    std::vector<double> us;
    const telvo_bench::Usage usage;
    const auto end = Clock::now() + std::chrono::duration<double>(secondsPerFigure);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        client.send_to(boost::asio::buffer(request), echo.local_endpoint());
        udp::endpoint from;
        client.receive_from(boost::asio::buffer(answer), from);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Taken before the wake-up datagram and the join, which belong to no round trip.
    const auto per = usage.per(static_cast<double>(us.size()));
    // The flag must be cleared before the datagram goes out: the echo thread sits in a blocking
    // receive and looks at the flag only after one returns. In the other order it could echo the
    // datagram, still see true and block again, and the join would hang.
    running = false;
    client.send_to(boost::asio::buffer(request), echo.local_endpoint());
    echoer.join();
    Percentiles out = percentiles(us);
    out.per = per;
    return out;
}

struct Rate {
    double sent, received;  // messages per second
};

// Sends as fast as the socket takes datagrams while a second thread counts arrivals. Sending does
// not wait for the receiver, so the two rates can differ by what the system dropped.
Rate rawOneWay() {
    boost::asio::io_context io;
    udp::socket receiver(io, loopback(0)), sender(io, loopback(0));
    std::atomic<uint64_t> received{0};
    std::atomic<bool> running{true};
    std::thread counter([&] {
        Bytes b(2048);
        udp::endpoint from;
        while (running) {
            boost::system::error_code ec;
            receiver.receive_from(boost::asio::buffer(b), from, 0, ec);
            if (!ec) ++received;
        }
    });
    Bytes datagram(kPayload, 7);
    const udp::endpoint to = receiver.local_endpoint();
    uint64_t sent = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(secondsPerFigure);
    while (Clock::now() < end) {
        boost::system::error_code ec;
        sender.send_to(boost::asio::buffer(datagram), to, 0, ec);
        if (!ec) ++sent;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before the wake-up datagram below, which would otherwise be counted as well.
    const uint64_t got = received.load();
    running = false;
    // Wakes the counting thread from its blocking receive. Should the receive buffer be full and
    // this one be dropped, the datagrams already queued wake it instead.
    sender.send_to(boost::asio::buffer(datagram), to);
    counter.join();
    return {sent / seconds, got / seconds};
}

// ---- the framing pair

struct FramingPair {
    FramingPair() {
        // The request comes back unchanged as the answer, which makes the device the counterpart
        // of the raw echo.
        device.handlers().add(0, [](const Bytes& request, uint16_t) { return std::optional<Bytes>(request); });
        // The same number that framingOneWay passes to send. The empty optional means there is no
        // answer, so this traffic stays one way.
        device.handlers().add(0xF000, [this](const Bytes&, uint16_t) {
            ++received;
            return std::optional<Bytes>();
        });
        // The device answers from its receive loop, as the raw echo does, so that the figure is
        // the library's and not the simulated device's thread hand-offs.
        device.answerOnReceivingThread(true);
        // The loop has to run before the client is made: it was given port 0, and the transceiver
        // needs the port it really got.
        loop.start();
        transceiver = telvo::TransceiverUDP::create("bench", true, loopback(loop.port()));
        framing = telvo::PacketFraming::create("bench", true, keys(true), transceiver, nullptr, nullptr);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (framing->connectionState() != 2) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "framing did not connect\n");
                std::exit(1);
            }
            // The result is not looked at; the loop condition decides, and the wait merely keeps
            // it from spinning until state 2 or the five-second deadline.
            framing->waitSendReady(framing->sendReadyToken(), 10);
        }
    }
    // The client end closes first, then the loop. Stopping it here matters because members die in
    // reverse order: device and datagrams go before loop does, and the loop's callback uses both.
    ~FramingPair() {
        framing->framingClose();
        loop.stop();
    }

    std::shared_ptr<telvo::CryptoHelper> deviceKeys = keys(false);
    // The callback names members declared further down. That holds only because the loop is
    // started in the constructor body, when all of them exist. It returns no datagrams since the
    // device sends its answers itself, through loop.send.
    telvo::peers::UdpPeerLoop loop{"127.0.0.1", 0, [this](const Bytes& b, const UdpEndpoint& from) {
                                       ++datagrams;
                                       device.handle(b, from);
                                       return std::vector<telvo::peers::Datagram>();
                                   }};
    // The first function finds the keys for a connection, null when cp or sp differ; the second is
    // the device's way out to the network.
    telvo::peers::DeviceDataPhase device{
        [this](const telvo::TSI& t) { return t.cp == kTsi.cp && t.sp == kTsi.sp ? deviceKeys : nullptr; },
        [this](const Bytes& b, const UdpEndpoint& to) { loop.send(b, to); }};
    // received counts messages that reached the 0xF000 handler, datagrams whatever reached the
    // loop, round trips included. Neither is reset between figures.
    std::atomic<uint64_t> received{0}, datagrams{0};
    std::shared_ptr<telvo::TransceiverUDP> transceiver;
    std::shared_ptr<telvo::PacketFraming> framing;
};

Percentiles framingRoundTrip(FramingPair& pair) {
    std::vector<double> us;
    uint8_t bytes[2048];
    const auto end = Clock::now() + std::chrono::duration<double>(secondsPerFigure);
    unsigned failures = 0;
    const telvo_bench::Usage usage;
    while (Clock::now() < end) {
        // Each dialogue starts from the same eight bytes, whatever the previous one left in the
        // buffer.
        std::fill(bytes, bytes + 8, 1);
        unsigned received = 0;
        const auto t0 = Clock::now();
        const auto res = pair.framing->sendRecv(bytes, sizeof(bytes), 8, received, 1000, 200);
        // A failed dialogue gives no sample, so it does not shift the percentiles, but it did cost
        // CPU time and is therefore counted in the usage divisor below.
        if (res != telvo::Framing::OK) {
            ++failures;
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const auto per = usage.per(static_cast<double>(us.size() + failures));
    if (failures > 0) std::printf("  (%u dialogues failed)\n", failures);
    Percentiles out = percentiles(us);
    out.per = per;
    return out;
}

Rate framingOneWay(FramingPair& pair) {
    Bytes message(kPayload, 7);
    telvo::Buffer buffer(message.data(), static_cast<unsigned>(message.size()));
    buffer.goTo(buffer.end());
    // The pair outlives a single figure, so arrivals are counted as a difference from here.
    const uint64_t before = pair.received.load();
    uint64_t busy = 0, sent = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(secondsPerFigure);
    while (Clock::now() < end) {
        // Taken before the send, so that room appearing between a busy verdict and the wait is not
        // missed.
        const uint64_t token = pair.framing->sendReadyToken();
        const auto res = pair.framing->send(buffer, 0xF000, false, std::shared_ptr<telvo::Payload>());
        if (res == telvo::Framing::SEND_BUSY) {
            ++busy;
            pair.framing->waitSendReady(token, 10);
        } else if (res == telvo::Framing::OK) {
            ++sent;
        } else {
            std::fprintf(stderr, "send failed: %d\n", res);
            break;
        }
    }
    // Sent means handed to the socket: wait for the transceiver's queue to drain.
    while (pair.transceiver->inFlight() > 0) pair.framing->waitSendReady(pair.framing->sendReadyToken(), 1);
    // The clock stops only after the queue has drained, so messages merely queued do not flatter
    // the rate.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Let what is in flight arrive before counting.
    const auto settle = Clock::now() + std::chrono::milliseconds(300);
    uint64_t last = 0;
    while (Clock::now() < settle) {
        const uint64_t now = pair.received.load();
        // Ends early once two polls agree and something has arrived. With before at 100 and polls
        // of 900, 1000 and 1000, the third one ends it after about 100 ms; if nothing arrives, the
        // full 300 ms pass.
        if (now == last && now != before) break;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("  (%llu sends found the transceiver busy, %llu datagrams at the device)\n",
                static_cast<unsigned long long>(busy), static_cast<unsigned long long>(pair.datagrams.load()));
    // The settling time is not in seconds: late arrivals count, but both rates share the sending
    // time as divisor.
    return {sent / seconds, (pair.received.load() - before) / seconds};
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number, zero and negative values all end up as 0.2 seconds.
    if (argc > 1) secondsPerFigure = std::max(0.2, std::atof(argv[1]));
    // Searched for the characters 1 and 2, so "2" skips the round trips and "12" runs both.
    const std::string only = argc > 2 ? argv[2] : "12";
    loadConfiguration();
    FramingPair pair;
    if (only.find('1') != std::string::npos) {
    const Percentiles raw = rawPingPong();
    const Percentiles fr = framingRoundTrip(pair);
    std::printf("round trip, raw UDP ping-pong:      p50 %8.1f us  p99 %8.1f us  (%zu)\n", raw.p50, raw.p99, raw.samples);
    std::printf("round trip, framing sendRecv:       p50 %8.1f us  p99 %8.1f us  (%zu)\n", fr.p50, fr.p99, fr.samples);
    std::printf("round trip ratio framing/raw:       p50 %8.2f x   p99 %8.2f x   (target p50 <= 3)\n",
                fr.p50 / raw.p50, fr.p99 / raw.p99);
    std::printf("  raw:     %s\n  framing: %s\n", telvo_bench::Usage::text(raw.per, "round trip").c_str(),
                telvo_bench::Usage::text(fr.per, "round trip").c_str());
    }
    // Returning from here still runs the pair's destructor, which closes the framing and stops the
    // loop.
    if (only.find('2') == std::string::npos) return 0;
    const Rate raw = rawOneWay();
    const Rate fr = framingOneWay(pair);
    std::printf("one way 1400 B, raw UDP sendto:     %10.0f msg/s  %8.1f MB/s   arrived %10.0f msg/s\n", raw.sent,
                raw.sent * kPayload / 1e6, raw.received);
    std::printf("one way 1400 B, framing + UDP tr.:  %10.0f msg/s  %8.1f MB/s   arrived %10.0f msg/s\n", fr.sent,
                fr.sent * kPayload / 1e6, fr.received);
    std::printf("one way ratio framing/raw, sent:    %8.2f        (target >= 0.5)   arrived %8.2f\n", fr.sent / raw.sent,
                fr.received / raw.received);
    return 0;
}
