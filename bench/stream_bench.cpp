// Stream goodput against references measured in the same run:
//  - over an impaired TUN bridge between two namespaces (10 Mbit/s, 20 ms one way, 2 % reordering,
//    0 / 1 / 5 % loss, both directions impaired): a 4 MiB transfer each way with kernel TCP (the
//    system's default congestion control) and with the stream; the same over a queue smaller than
//    one bandwidth-delay product; and the stream joining a running kernel TCP flow on the link,
//    beside a second kernel TCP flow joining it; root only;
//  - over a clean loopback framing (suite 8970): the stream beside one sender's raw UDP rate.
#include "bench_usage.h"
#include "base/configuration.h"
#include "comm/streaming/framing_stream_manager_impl.h"
#include "comm/streaming/streamc.h"
#include "peers/device/device_streams.h"
#include "peers/tunbridge/impaired_link.h"
#include "unit/stream/stream_support.h"
#include "unit/stream/packet_framing_link.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_udp.h"
#include "unit/framing/framing_fakes.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <thread>
#include <vector>

using namespace telvo;
using namespace telvo::tunbridge;

namespace {

typedef std::chrono::steady_clock Clock;
constexpr uint64_t impairedBytes = 4 << 20;
constexpr uint64_t loopbackBytes = 256 << 20;

// The impairment of the rows: 10 Mbit/s, 20 ms one way (one bandwidth-delay product: 50,000
// bytes), 2 % reordered by 3 ms, the given drop-tail queue and random loss.
std::string impairmentOf(unsigned queueBytes, int loss) {
    return "rate=10000,queue=" + std::to_string(queueBytes) + ",delay=20,reorder=2,reorder-delay=3,loss=" +
           std::to_string(loss);
}

std::string usageText(const telvo_bench::Usage& usage, double mebibytes) {
    return telvo_bench::Usage::text(usage.per(mebibytes), "MiB");
}

void impairedRows(const char* title, unsigned queueBytes, const std::vector<int>& losses, int runs) {
    std::printf("impaired link (%s): 10 Mbit/s, 20 ms one way, queue %u bytes, 2 %% reordered (+3 ms), 4 MiB each way\n",
                title, queueBytes);
    std::printf("goodput until the receiver has the last byte (TCP: its end of data); \"to close\": the stream\n"
                "until the measuring side saw the orderly close (the FIN waits for the last acknowledgement)\n");
    std::printf("%-6s %-5s %12s %12s %8s %10s %8s\n", "loss", "dir", "tcp Mbit/s", "stream", "ratio", "to close",
                "ratio");
    const double mebibytes = static_cast<double>(impairedBytes) / (1 << 20);
    for (int run = 0; run < runs; ++run) {
        for (int loss : losses) {
            const std::string impairment = impairmentOf(queueBytes, loss);
            std::string whyNot;
            auto link = ImpairedLink::create(impairment, impairment, 1000 + loss + 100u * run, whyNot);
            if (!link) {
                std::printf("impaired rows skipped: %s\n", whyNot.c_str());
                return;
            }
            for (bool fromA : {true, false}) {
                const telvo_bench::Usage tcpUsage;
                TransferResult tcp = tcpTransfer(*link, impairedBytes, fromA);
                const std::string tcpPer = usageText(tcpUsage, mebibytes);
                const telvo_bench::Usage streamUsage;
                TransferResult stream = streamTransfer(*link, impairedBytes, fromA);
                const std::string streamPer = usageText(streamUsage, mebibytes);
                const double reference = tcp.dataMegabitsPerSecond();
                std::printf("%-6s %-5s %12.2f %12.2f %8.2f %10.2f %8.2f%s%s\n", (std::to_string(loss) + "%").c_str(),
                            fromA ? "A->B" : "B->A", reference, stream.dataMegabitsPerSecond(),
                            reference > 0 ? stream.dataMegabitsPerSecond() / reference : 0.0,
                            stream.megabitsPerSecond(), reference > 0 ? stream.megabitsPerSecond() / reference : 0.0,
                            tcp.intact ? "" : " (tcp not intact)", stream.intact ? "" : " (stream not intact)");
                std::printf("       tcp: %s; stream: %s\n", tcpPer.c_str(), streamPer.c_str());
                if (fromA) std::printf("       stream sender: %s\n", stream.counters.c_str());
                std::fflush(stdout);
            }
        }
    }
}

// Waits while a flow that shares the link runs; its goodput (Mbit/s) over that time.
double competitorMegabits(const TcpFlow& flow, double seconds) {
    const uint64_t before = flow.received();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return (flow.received() - before) * 8 / elapsed / 1e6;
}

// A long kernel TCP flow A->B fills the bridge (queue of two products), then a second transfer
// joins it in the same direction: a second kernel TCP flow (the reference: how the system's
// congestion control shares) and the stream. Each row gives both flows' goodput while they shared
// the link and the joining flow's share of the two; a fair share is about 0.5.
void competingRows(int runs) {
    constexpr unsigned queueBytes = 100000;
    constexpr double warmUpSeconds = 3;
    std::printf("shared link: 10 Mbit/s, 20 ms one way, queue %u bytes, 2 %% reordered (+3 ms), no loss;\n"
                "a kernel TCP flow A->B runs, a second flow joins it after %.0f s\n",
                queueBytes, warmUpSeconds);
    std::printf("%-18s %14s %14s %8s %8s\n", "joining flow", "joining Mbit/s", "running", "share", "ratio");
    for (int run = 0; run < runs; ++run) {
        const std::string impairment = impairmentOf(queueBytes, 0);
        std::string whyNot;
        auto link = ImpairedLink::create(impairment, impairment, 2000 + 100u * run, whyNot);
        if (!link) {
            std::printf("shared rows skipped: %s\n", whyNot.c_str());
            return;
        }
        const auto row = [](const char* name, double joining, double running, const std::string& per) {
            const double total = joining + running;
            // A running flow that carried nothing shared nothing: the row says so instead of a share of 1.
            std::printf("%-18s %14.2f %14.2f %8.2f %8.2f%s\n", name, joining, running, total > 0 ? joining / total : 0.0,
                        running > 0 ? joining / running : 0.0, running > 0 ? "" : " (void: the running flow carried nothing)");
            std::printf("       %s\n", per.c_str());
        };
        {
            // The reference: the same transfer by kernel TCP, the two flows together for as long.
            TcpFlow running(*link, true, 5002);
            std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds));
            const uint64_t before = running.received();
            const telvo_bench::Usage usage;
            const auto start = Clock::now();
            TransferResult joining = tcpTransfer(*link, impairedBytes, true);
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const uint64_t during = running.received() - before;
            const std::string per = usageText(usage, static_cast<double>(impairedBytes + during) / (1 << 20)) +
                                    " (both flows)";
            row(joining.intact ? "kernel TCP" : "kernel TCP (not intact)", joining.dataMegabitsPerSecond(),
                during * 8 / elapsed / 1e6, per);
        }
        {
            TcpFlow running(*link, true, 5003);
            std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds));
            const uint64_t before = running.received();
            const telvo_bench::Usage usage;
            const auto start = Clock::now();
            TransferResult joining = streamTransfer(*link, impairedBytes, true);
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const uint64_t during = running.received() - before;
            const std::string per = usageText(usage, static_cast<double>(impairedBytes + during) / (1 << 20)) +
                                    " (both flows)";
            row(joining.intact ? "stream" : "stream (not intact)", joining.dataMegabitsPerSecond(),
                during * 8 / elapsed / 1e6, per);
            std::printf("       stream sender: %s\n", joining.counters.c_str());
            // What the running flow gets once it is alone again.
            std::printf("       running flow alone afterwards: %.2f Mbit/s\n", competitorMegabits(running, 2));
        }
        std::fflush(stdout);
    }
}

// One sender's datagrams of one stream segment's size as fast as it can, counted at the receiver.
double rawUdpMegabits(uint64_t bytes) {
    using boost::asio::ip::udp;
    boost::asio::io_context io;
    udp::socket receiver(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    receiver.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
    udp::socket sender(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const udp::endpoint to = receiver.local_endpoint();
    std::atomic<uint64_t> received{0};
    std::atomic<bool> done{false};
    Clock::time_point last;
    std::thread reader([&] {
        std::vector<uint8_t> buffer(65536);
        timeval timeout{0, 200000};
        ::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        for (;;) {
            ssize_t n = ::recv(receiver.native_handle(), buffer.data(), buffer.size(), 0);
            if (n > 0) {
                received += static_cast<uint64_t>(n);
                last = Clock::now();
            } else if (done) {
                return;
            }
        }
    });
    std::vector<uint8_t> datagram(1300, 0x5a);
    auto start = Clock::now();
    for (uint64_t sent = 0; sent < bytes; sent += datagram.size()) {
        boost::system::error_code ignored;
        sender.send_to(boost::asio::buffer(datagram), to, 0, ignored);
    }
    done = true;
    reader.join();
    double seconds = std::chrono::duration<double>(last - start).count();
    return seconds > 0 ? received * 8 / seconds / 1e6 : 0;
}

// Writes `bytes` on a stream of the client framing to the sink served on the device framing.
double streamToSink(const std::shared_ptr<PacketFraming>& client, const std::shared_ptr<device::DeviceStreams>& served,
                    uint64_t bytes, bool& intact, std::string& counters) {
    intact = false;
    if (!served) return 0;
    auto stream = FramingStreamManagerImpl::of(client)->open(client, device::defaultStreamConfig(), 8000);
    if (!stream) return 0;
    const auto data = streamtest::pattern(1 << 20, 5);
    auto start = Clock::now();
    bool ok = true;
    for (uint64_t sent = 0; ok && sent < bytes; sent += data.size()) {
        ok = streamtest::writeAllAsync(*stream, data.data(), data.size(), 20000) == streamtest::End::complete;
    }
    stream->closeWrite();
    std::vector<uint8_t> nothing;
    ok = ok && streamtest::readToEndAsync(*stream, nothing, 1, 20000) == streamtest::End::peerEnded;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    intact = ok && served->bytesReceived() == bytes;
    if (auto s = std::dynamic_pointer_cast<StreamC>(stream)) {
        const telvo_stream_statistics st = s->statistics();
        counters = "packets " + std::to_string(st.packetsSent) + ", timeouts " + std::to_string(st.timeouts) +
                   ", fast retransmits " + std::to_string(st.fastRetransmits) + ", resent " +
                   std::to_string(st.segmentsRetransmitted) + ", rtt avg " + std::to_string(st.rttAvg) +
                   " ms, cwnd avg " + std::to_string(st.cwndAvg) + ", flight avg " + std::to_string(st.flightSizeAvg);
    }
    stream->release();
    return seconds > 0 ? bytes * 8 / seconds / 1e6 : 0;
}

device::StreamServiceOptions sinkOptions() {
    device::StreamServiceOptions options;
    options.service = device::StreamService::sink;
    options.config = device::defaultStreamConfig();
    return options;
}

// The client's packet framing against the simulated device's data phase (its own UDP loop).
double loopbackToDevice(uint64_t bytes, bool& intact, std::string& counters) {
    FramingStreamManagerImpl::install();
    std::shared_ptr<device::DeviceStreams> served;
    streamtest::PacketFramingLink link([&](const std::shared_ptr<PacketFraming>& framing) {
        served = device::DeviceStreams::serve(framing, sinkOptions());
    });
    intact = false;
    if (!link.connect(5000)) return 0;
    return streamToSink(link.client(), served, bytes, intact, counters);
}

// The library's packet framing and UDP transceiver at both ends.
double loopbackLibraryBothEnds(uint64_t bytes, bool& intact, std::string& counters) {
    FramingStreamManagerImpl::install();
    intact = false;
    const auto local = [](uint16_t port) {
        return TransceiverUDP::endpoint_t(boost::asio::ip::make_address("127.0.0.1"), port);
    };
    test::CryptoPair keys;
    auto deviceSide = TransceiverUDP::create("(11.22.33) device", true, local(9));
    auto clientSide = TransceiverUDP::create("(11.22.33) client", true, local(deviceSide->localPort()));
    deviceSide->setPeer(local(clientSide->localPort()));
    auto device = PacketFraming::create("(11.22.33) device", false, keys.device, deviceSide, nullptr, nullptr);
    auto served = device::DeviceStreams::serve(device, sinkOptions());
    auto client = PacketFraming::create("(11.22.33) client", true, keys.client, clientSide, nullptr, nullptr);
    if (!streamtest::waitFor([&] { return client->connectionState() == 2 && device->connectionState() == 2; }, 5000)) {
        return 0;
    }
    const double result = streamToSink(client, served, bytes, intact, counters);
    client->framingClose();
    device->framingClose();
    return result;
}

}  // namespace

// No argument: every row. "loopback": the clean loopback comparison only. "impaired [runs] [loss...]":
// the impaired rows only, each loss row (0, 1, 5 by default) `runs` times. "both-ends [runs]": raw
// UDP and the library at both ends on loopback, alternating. "small-queue [runs]":
// the rows over a queue smaller than one bandwidth-delay product (loss 0 and 1). "shared [runs]":
// the stream joining a kernel TCP flow on the link, beside kernel TCP joining it. "device [runs]": the
// client framing to the simulated device only, `runs` times, each beside its own raw UDP run.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    if (mode == "impaired") {
        std::vector<int> losses;
        for (int i = 3; i < argc; ++i) losses.push_back(std::atoi(argv[i]));
        if (losses.empty()) losses = {0, 1, 5};
        impairedRows("queue of two products", 100000, losses, runs);
        return 0;
    }
    if (mode == "small-queue") {
        impairedRows("queue of 0.4 product", 20000, {0, 1}, runs);
        return 0;
    }
    if (mode == "shared") {
        competingRows(runs);
        return 0;
    }
    if (mode == "both-ends") {
        // Raw UDP and the library at both ends, alternating, `runs` times: the pair to compare
        // when the library's own cost per MiB is what changes.
        Configuration::instance->readConfigFile("/nonexistent", true, "");
        const double mebibytes = static_cast<double>(loopbackBytes >> 20);
        for (int run = 0; run < runs; ++run) {
            const telvo_bench::Usage rawUsage;
            const double raw = rawUdpMegabits(loopbackBytes);
            const auto rawPer = rawUsage.per(mebibytes);
            bool intact = false;
            std::string counters;
            const telvo_bench::Usage usage;
            const double stream = loopbackLibraryBothEnds(loopbackBytes, intact, counters);
            const auto per = usage.per(mebibytes);
            std::printf("run %d: raw UDP %.0f Mbit/s (%s); both ends %.0f Mbit/s%s (%s); ratio %.2f, CPU %+.1f us per MiB\n",
                        run, raw, telvo_bench::Usage::text(rawPer, "MiB").c_str(), stream, intact ? "" : " (not intact)",
                        telvo_bench::Usage::text(per, "MiB").c_str(), raw > 0 ? stream / raw : 0.0,
                        per.cpuMicros - rawPer.cpuMicros);
            std::fflush(stdout);
        }
        return 0;
    }
    if (mode != "loopback" && mode != "device") {
        impairedRows("queue of two products", 100000, {0, 1, 5}, 1);
        impairedRows("queue of 0.4 product", 20000, {0, 1}, 1);
        competingRows(1);
    }
    struct Row {
        const char* name;
        double (*run)(uint64_t, bool&, std::string&);
    };
    const Row toDevice{"client framing -> simulated device", &loopbackToDevice};
    const Row bothEnds{"library framing at both ends", &loopbackLibraryBothEnds};
    std::vector<Row> rows{toDevice, bothEnds};
    // "device [runs]": the simulated device's row only, each run beside its own raw reference.
    if (mode == "device") rows = {toDevice};
    const int loopbackRuns = mode == "device" ? runs : 1;
    const double mebibytes = static_cast<double>(loopbackBytes >> 20);
    for (int run = 0; run < loopbackRuns; ++run) {
        const telvo_bench::Usage rawUsage;
        double raw = rawUdpMegabits(loopbackBytes);
        const auto rawPer = rawUsage.per(mebibytes);
        std::printf("clean loopback, %llu MiB: raw one-sender UDP %.0f Mbit/s (%s)\n",
                    static_cast<unsigned long long>(loopbackBytes >> 20), raw,
                    telvo_bench::Usage::text(rawPer, "MiB").c_str());
        for (const Row& row : rows) {
            bool intact = false;
            std::string counters;
            const telvo_bench::Usage usage;
            const double stream = row.run(loopbackBytes, intact, counters);
            const auto per = usage.per(mebibytes);
            std::printf("  %-36s stream %.0f Mbit/s%s, ratio %.2f (%s, set-up included)\n", row.name, stream,
                        intact ? "" : " (not intact)", raw > 0 ? stream / raw : 0.0,
                        telvo_bench::Usage::text(per, "MiB").c_str());
            std::printf("       stream sender: %s\n", counters.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
