// bench_relay [packets]: 1400-byte packets from a client to a device through the simulated relay
// gateway over TCP (gateway handshake, then the TCP fallback connections as the transceiver
// drives them: one send outstanding, one receive outstanding), beside a plain TCP relay that
// forwards the same bytes between two sockets, measured in the same run; then the send side as a
// framing drives it, packets handed to the relay transceiver, in each direction (client to device,
// device to client). Prints packets per second, MB/s and the ratios. Loopback only.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "bench_usage.h"
#include "base/configuration.h"
#include "comm/fallback/fb_connection_manager.h"
#include "comm/fallback/fb_connection_tcp.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/packet/packet.h"
#include "peers/gateway/sim_gateway.h"
#include "util/topic/telvo_io_service.h"

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kPacket = 1400;

struct Figure {
    double seconds;
    double packetsPerSecond(unsigned n) const { return n / seconds; }
    double megabytesPerSecond(unsigned n) const { return n * double(kPacket) / seconds / 1e6; }
};

std::vector<uint8_t> packet() {
    std::vector<uint8_t> p(kPacket, 0x5A);
    p[0] = 0x02;  // a plain header: version 2 ...
    p[14] = kPacket >> 8;
    p[15] = kPacket & 0xFF;
    return p;
}

// A client and a device connection of one relay session, through a simulated gateway of their own.
struct RelayPair {
    telvo::peers::SimGateway gateway{telvo::peers::SimGateway::Options{}};
    std::shared_ptr<telvo::TelvoIoService> io = telvo::TelvoIoService::createStarted("BENCH_FB", 1);
    boost::shared_ptr<telvo::FallbackConnectionManager> manager = telvo::FallbackConnectionManager::create();
    boost::shared_ptr<telvo::FallbackConnectionTCP> client, device;

    RelayPair() {
        const auto at = gateway.start(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        telvo::GatewayConnectionId id;
        id.generateId();
        auto make = [&](int role) {
            auto c = boost::make_shared<telvo::FallbackConnectionContext>();
            c->tsi = telvo::TSI(1, 2, 3);
            c->gwConnId = id;
            c->encrypted = false;
            c->role = role;
            c->gwConnUFlags = telvo::GW_CONN_U_RELIABLE;
            c->gatewayTcpEndpoint = at;
            return telvo::FallbackConnectionTCP::create(io, c, manager);
        };
        client = make(1);
        device = make(2);
    }
    ~RelayPair() {
        manager->close_all();
        gateway.stop();
        io->stop();
    }
};

// Takes `count` packets of kPacket bytes from `from`, one receive at a time, each asked for from the
// previous one's completion.
class CountingReceiver {
public:
    CountingReceiver(boost::shared_ptr<telvo::FallbackConnectionTCP> from, unsigned count)
        : from_(std::move(from)), count_(count) {
        next();
    }
    void wait() { done_.get_future().get(); }

private:
    void next() {
        from_->asyncRecvPacket(in_.data(), static_cast<uint32_t>(in_.size()),
                               [this](const boost::system::error_code& ec, uint32_t length) {
                                   if (ec || length != kPacket) {
                                       std::cerr << "receive failed: " << ec.message() << "\n";
                                       std::exit(1);
                                   }
                                   if (++received_ == count_) {
                                       done_.set_value();
                                   } else {
                                       next();
                                   }
                               });
    }
    boost::shared_ptr<telvo::FallbackConnectionTCP> from_;
    const unsigned count_;
    unsigned received_ = 0;
    std::vector<uint8_t> in_ = std::vector<uint8_t>(65536);
    std::promise<void> done_;
};

Figure throughGateway(unsigned count) {
    RelayPair pair;
    auto& client = pair.client;
    auto& device = pair.device;
    std::promise<boost::system::error_code> a, b;
    client->asyncConnect([&](const boost::system::error_code& ec) { a.set_value(ec); });
    device->asyncConnect([&](const boost::system::error_code& ec) { b.set_value(ec); });
    if (a.get_future().get() || b.get_future().get()) {
        std::cerr << "relay handshake failed\n";
        std::exit(1);
    }
    CountingReceiver receiver(device, count);
    // As the transceiver does: the next send starts from the previous one's completion.
    const auto out = packet();
    unsigned sent = 0;
    std::function<void()> sendNext = [&] {
        client->asyncSendPacket(out.data(), kPacket, [&](const boost::system::error_code& ec) {
            if (ec) {
                std::cerr << "send failed: " << ec.message() << "\n";
                std::exit(1);
            }
            if (++sent < count) sendNext();
        });
    };
    const auto start = Clock::now();
    sendNext();
    receiver.wait();
    return Figure{std::chrono::duration<double>(Clock::now() - start).count()};
}

// A data packet of kPacket bytes, encoded for sending: its header and filler after it.
std::shared_ptr<telvo::Packet> encodedPacket() {
    telvo::Packet header(telvo::Header::CURRENT_VERSION, telvo::Header::DATA, telvo::TSI(1, 2, 3), 1, 0);
    if (!header.encode() || !header.getOBuffer()) {
        std::cerr << "no packet\n";
        std::exit(1);
    }
    std::vector<uint8_t> bytes(header.getOBuffer()->start(), header.getOBuffer()->start() + header.getOBuffer()->used());
    bytes.resize(kPacket, 0x5A);
    bytes[14] = kPacket >> 8;
    bytes[15] = kPacket & 0xFF;
    auto out = telvo::Packet::createOutputPacketFromInputPacket(
        telvo::Packet::create(telvo::BufAccess(bytes.data(), static_cast<unsigned>(bytes.size()))));
    if (!out->getOBuffer() || out->getOBuffer()->used() != kPacket) {
        std::cerr << "no packet\n";
        std::exit(1);
    }
    return out;
}

// The send side as a framing drives it: packets handed to the relay transceiver (TransceiverFB) as
// fast as it takes them (what queues while a send is under way goes out in the next one, as one
// write; while its queue is full the sender waits for its ready call), through the simulated
// gateway, received one at a time at the other end. `fromDevice`: the device's connection sends
// and the client's receives.
Figure throughTransceiver(unsigned count, bool fromDevice) {
    RelayPair pair;
    auto& client = pair.client;
    auto& device = pair.device;
    auto sending = fromDevice ? device : client;
    auto receiving = fromDevice ? client : device;
    auto transceiver = telvo::TransceiverFB::create("bench", {sending}, true);
    std::promise<boost::system::error_code> a, b;
    transceiver->asyncConnect([&](const boost::system::error_code& ec) { a.set_value(ec); });
    receiving->asyncConnect([&](const boost::system::error_code& ec) { b.set_value(ec); });
    if (a.get_future().get() || b.get_future().get()) {
        std::cerr << "relay handshake failed\n";
        std::exit(1);
    }
    std::mutex mutex;
    std::condition_variable roomCame;
    bool room = false;
    transceiver->setSendReadyHandler([&] {
        std::lock_guard<std::mutex> lock(mutex);
        room = true;
        roomCame.notify_one();
    });
    CountingReceiver receiver(receiving, count);
    const auto out = encodedPacket();
    const auto start = Clock::now();
    for (unsigned sent = 0; sent < count;) {
        if (transceiver->canSendPacket() == 0) {
            const int verdict = transceiver->trSendPacket(out);
            if (verdict == telvo::Transceiver::SEND_ACCEPTED) {
                ++sent;
                continue;
            }
            if (verdict == telvo::Transceiver::SEND_CLOSED) {
                std::cerr << "the transceiver closed\n";
                std::exit(1);
            }
        }
        std::unique_lock<std::mutex> lock(mutex);
        roomCame.wait_for(lock, std::chrono::milliseconds(50), [&] { return room; });
        room = false;
    }
    receiver.wait();
    const Figure f{std::chrono::duration<double>(Clock::now() - start).count()};
    transceiver->setSendReadyHandler(nullptr);
    transceiver->trClose();
    return f;
}

// The same bytes, one 1400-byte write at a time, through a relay that only forwards bytes.
Figure plainRelay(unsigned count) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket sender(io), relayIn(io), relayOut(io), receiver(io);
    sender.connect(acceptor.local_endpoint());
    acceptor.accept(relayIn);
    relayOut.connect(acceptor.local_endpoint());
    acceptor.accept(receiver);
    for (auto* s : {&sender, &relayIn, &relayOut, &receiver}) s->set_option(tcp::no_delay(true));
    const uint64_t total = uint64_t(count) * kPacket;
    std::thread relay([&] {
        std::vector<uint8_t> buf(65536);
        uint64_t moved = 0;
        while (moved < total) {
            const std::size_t n = relayIn.read_some(boost::asio::buffer(buf));
            boost::asio::write(relayOut, boost::asio::buffer(buf.data(), n));
            moved += n;
        }
    });
    std::thread sink([&] {
        std::vector<uint8_t> buf(65536);
        uint64_t got = 0;
        while (got < total) got += receiver.read_some(boost::asio::buffer(buf));
    });
    const auto out = packet();
    const auto start = Clock::now();
    for (unsigned i = 0; i < count; ++i) boost::asio::write(sender, boost::asio::buffer(out));
    sink.join();
    const Figure f{std::chrono::duration<double>(Clock::now() - start).count()};
    relay.join();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned count = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 200000;
    const auto dir = std::filesystem::temp_directory_path() / ("bench_relay_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "telvo_config.ini").close();
    telvo::Configuration::instance->readConfigFile(dir.string(), true, "");
    std::filesystem::remove_all(dir);

    plainRelay(count / 10);  // warm up
    const double mebibytes = static_cast<double>(count) * kPacket / (1 << 20);
    const telvo_bench::Usage plainUsage;
    const Figure reference = plainRelay(count);
    const auto plainPer = plainUsage.per(mebibytes);
    const telvo_bench::Usage gatewayUsage;
    const Figure relay = throughGateway(count);
    const auto gatewayPer = gatewayUsage.per(mebibytes);
    std::printf("packets: %u of %u bytes\n", count, kPacket);
    std::printf("plain TCP relay:   %10.0f packets/s %8.1f MB/s\n", reference.packetsPerSecond(count),
                reference.megabytesPerSecond(count));
    std::printf("simulated gateway: %10.0f packets/s %8.1f MB/s\n", relay.packetsPerSecond(count),
                relay.megabytesPerSecond(count));
    std::printf("ratio gateway/plain: %.2f (target at least 0.85)\n", reference.seconds / relay.seconds);
    std::printf("  plain:   %s\n  gateway: %s (set-up included)\n", telvo_bench::Usage::text(plainPer, "MiB").c_str(),
                telvo_bench::Usage::text(gatewayPer, "MiB").c_str());
    for (const bool fromDevice : {false, true}) {
        const telvo_bench::Usage usage;
        const Figure sent = throughTransceiver(count, fromDevice);
        const auto per = usage.per(mebibytes);
        std::printf("gateway, sent through the transceiver, %s: %10.0f packets/s %8.1f MB/s, ratio to plain %.2f\n",
                    fromDevice ? "device to client" : "client to device", sent.packetsPerSecond(count),
                    sent.megabytesPerSecond(count), reference.seconds / sent.seconds);
        std::printf("  %s (set-up included)\n", telvo_bench::Usage::text(per, "MiB").c_str());
    }
    telvo::TelvoIoServiceSingleton::cleanup();
    return 0;
}
