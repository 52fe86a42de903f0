// What a stream costs in heap allocations once it flows: the library's packet framing and UDP
// transceiver at both ends on loopback, a stream into the sink service. Every operator new of the
// process and every allocation OpenSSL makes are counted (both replaced process-wide, hence this
// test's own executable; OpenSSL's only where it has not allocated before this program starts); the packets, payloads, their bytes and the stream's segments come from
// the threads' buffer pools, so the steady state costs at most about one allocation per packet on
// each side.
#include "base/configuration.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/streaming/framing_stream_manager_impl.h"
#include "comm/streaming/streamc.h"
#include "peers/device/device_streams.h"
#include "support/openssl_allocation_counter.h"
#include "unit/framing/framing_fakes.h"
#include "unit/stream/stream_support.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

using telvo::test::allocationCount;

void* counted(std::size_t n) {
    ++allocationCount;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

void* countedAligned(std::size_t n, std::align_val_t a) {
    ++allocationCount;
    const std::size_t alignment = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a) { return countedAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return countedAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace telvo {
namespace {

using streamtest::End;

constexpr unsigned limitMs = 30000;

device::StreamServiceOptions sink() {
    device::StreamServiceOptions options;
    options.service = device::StreamService::sink;
    options.config = device::defaultStreamConfig();
    return options;
}

TEST(StreamAllocations, AFlowingStreamCostsAtMostAboutOneAllocationPerPacket) {
    // Where the library is a shared object whose initialisers reach OpenSSL first (the sanitizer
    // builds), its allocator cannot be replaced any more: operator new is still counted.
    if (!telvo::test::opensslAllocationsCounted) std::printf("OpenSSL's allocations are not counted in this build\n");
    Configuration::instance->readConfigFile("/nonexistent", true, "");
    FramingStreamManagerImpl::install();
    const auto local = [](uint16_t port) {
        return TransceiverUDP::endpoint_t(boost::asio::ip::make_address("127.0.0.1"), port);
    };
    test::CryptoPair keys;
    // The device learns its peer below, once the client has its port.
    auto deviceSide = TransceiverUDP::create("(11.22.33) device", true, local(9));
    auto clientSide = TransceiverUDP::create("(11.22.33) client", true, local(deviceSide->localPort()));
    deviceSide->setPeer(local(clientSide->localPort()));
    auto device = PacketFraming::create("(11.22.33) device", false, keys.device, deviceSide, nullptr, nullptr);
    auto served = device::DeviceStreams::serve(device, sink());
    auto client = PacketFraming::create("(11.22.33) client", true, keys.client, clientSide, nullptr, nullptr);
    ASSERT_TRUE(streamtest::waitFor(
        [&] { return client->connectionState() == 2 && device->connectionState() == 2; }, limitMs));
    auto stream = FramingStreamManagerImpl::of(client)->open(client, device::defaultStreamConfig(), limitMs);
    ASSERT_TRUE(stream);
    auto concrete = std::dynamic_pointer_cast<StreamC>(stream);
    ASSERT_TRUE(concrete);

    const auto data = streamtest::pattern(1 << 20, 3);
    // The first MiBs fill the pools, the windows and whatever the threads make once.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(streamtest::writeAllAsync(*stream, data.data(), data.size(), limitMs), End::complete);
    }
    ASSERT_TRUE(streamtest::waitFor([&] { return served->bytesReceived() == 3 * data.size(); }, limitMs));

    // Three windows of 8 MiB: on a loaded machine a window may see more, smaller turns and send
    // batches (each costs what a turn costs, whatever the packets); the cleanest window is the
    // steady state the pools give.
    constexpr int measured = 8;
    uint64_t made = 0;
    uint64_t packets = 1;
    uint64_t total = 3 * data.size();
    for (int window = 0; window < 3; ++window) {
        const uint64_t packetsBefore = concrete->statistics().packetsSent;
        const uint64_t before = allocationCount.load();
        for (int i = 0; i < measured; ++i) {
            ASSERT_EQ(streamtest::writeAllAsync(*stream, data.data(), data.size(), limitMs), End::complete);
        }
        total += measured * data.size();
        ASSERT_TRUE(streamtest::waitFor([&] { return served->bytesReceived() == total; }, limitMs));
        const uint64_t m = allocationCount.load() - before;
        const uint64_t p = concrete->statistics().packetsSent - packetsBefore;
        ASSERT_GE(p, measured * data.size() / 1500);
        std::printf("window %d: %llu allocations for %llu data packets\n", window, static_cast<unsigned long long>(m),
                    static_cast<unsigned long long>(p));
        if (window == 0 || m * packets < made * p) {
            made = m;
            packets = p;
        }
    }

    // Each data packet is sealed on one side and opened on the other, and each side answers or
    // acknowledges what it receives: about one allocation per packet on each side at most. What
    // remains is per receive and per turn, not per packet byte: both sides together make 1.3-1.5
    // per data packet, or 2.1-2.4 in runs where the io threads share the work differently; 2.5 is
    // the bound (today's code: over 30).
    EXPECT_LE(made * 2, 5 * packets) << made << " allocations for " << packets << " data packets ("
                                 << static_cast<double>(made) / static_cast<double>(packets) << " per packet)";
    RecordProperty("allocations", std::to_string(made));
    RecordProperty("packets", std::to_string(packets));

    stream->forceClose();
    stream->release();
    FramingStreamManagerImpl::of(device)->framingClosed();
    client->framingClose();
    device->framingClose();
}

// The framing's receive path alone, fed by a fake transceiver on the test's thread: once the
// pools are warm, a received packet (here a keep-alive, opened and handled by the framing itself)
// and the receive armed again after it take nothing from the heap.
TEST(StreamAllocations, AReceivedPacketAndTheNextReceiveCostTheFramingNoHeapAllocation) {
    test::CryptoPair keys;
    auto transceiver = std::make_shared<test::FakeTransceiver>(5);
    auto framing = PacketFraming::create("(11.22.33) receiver", true, keys.client, transceiver, nullptr, nullptr);
    transceiver->verdict(true);
    ASSERT_TRUE(streamtest::waitFor([&] { return framing->connectionState() == 2; }, limitMs));

    constexpr int warmUp = 64;
    constexpr int counted = 512;
    std::vector<test::Bytes> sealed;
    for (int i = 0; i < warmUp + counted; ++i) {
        sealed.push_back(test::sealWith(*keys.device, {0, 0, 0, 0}, PacketFraming::controlTag));
        ASSERT_FALSE(sealed.back().empty());
    }
    for (int i = 0; i < warmUp; ++i) ASSERT_TRUE(transceiver->deliver(sealed[i]));
    const uint64_t before = allocationCount.load();
    for (int i = warmUp; i < warmUp + counted; ++i) ASSERT_TRUE(transceiver->deliver(sealed[i]));
    const uint64_t made = allocationCount.load() - before;
    // Other threads of the process (the io service's) may allocate meanwhile now and then; a cost
    // per packet shows as at least one for each.
    EXPECT_LT(made, static_cast<uint64_t>(counted / 8)) << made << " allocations for " << counted << " packets";
    framing->framingClose();
}

}  // namespace
}  // namespace telvo
