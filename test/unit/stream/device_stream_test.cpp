// Streams from a client packet framing to the simulated device's data phase (a server-role packet
// framing per connection behind the device's UDP loop, serving streams as the device's main does
// with --streams), over real UDP on loopback.
#include "comm/framing/packet_framing.h"
#include "comm/streaming/framing_stream_manager_impl.h"
#include "peers/device/device_streams.h"
#include "unit/stream/packet_framing_link.h"
#include "unit/stream/stream_support.h"

#include "base/configuration.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

using namespace telvo;
using namespace telvo::streamtest;
using device::DeviceStreams;
using device::StreamService;
using device::StreamServiceOptions;

namespace {

// Upper bound for each wait, so that a stalled stream fails the test instead of hanging it.
constexpr unsigned limitMs = 10000;

// Connects a client to a device serving the chosen service, and keeps track of the streams a test
// opens so that they can be ended after it, even when an assertion stops the test early.
class DeviceStream : public ::testing::Test {
protected:
    void SetUp() override {
        Configuration::instance->readConfigFile("/nonexistent", true, "");
        FramingStreamManagerImpl::install();
    }

    // The device serves streams on each connection's framing as its main does with --streams.
    void start(const std::string& service) {
        StreamServiceOptions o;
        o.config = device::defaultStreamConfig();
        ASSERT_TRUE(device::parseStreamService(service, o));
        // The options are captured by copy because the local ones end with start(), while the link
        // keeps the callback.
        link = std::make_unique<PacketFramingLink>([this, o](const std::shared_ptr<PacketFraming>& framing) {
            std::lock_guard<std::mutex> lock(mutex);
            served = DeviceStreams::serve(framing, o);
        });
        ASSERT_TRUE(link->connect(limitMs));
    }

    // Returns an empty pointer on failure, so callers have to check it. Only streams that did open
    // are kept for TearDown.
    std::shared_ptr<StreamingInterface> open() {
        auto manager = FramingStreamManagerImpl::of(link->client());
        if (!manager) return {};
        auto s = manager->open(link->client(), device::defaultStreamConfig(), limitMs);
        if (s) opened.push_back(s);
        return s;
    }

    // Hands out a copy of the pointer taken under the lock, so the caller can use the object
    // without holding it.
    std::shared_ptr<DeviceStreams> streams() {
        std::lock_guard<std::mutex> lock(mutex);
        return served;
    }

    // The streams are closed first because the echo test leaves its own open, and the device could
    // not finish serving it. Only then can the finished count reach the accepted count.
    void TearDown() override {
        for (auto& s : opened) {
            s->forceClose();
            s->release();
        }
        if (auto s = streams()) {
            EXPECT_TRUE(waitFor([&] { return s->streamsFinished() == s->streamsAccepted(); }, limitMs));
        }
    }

    // Guards served, which the link's callback writes. Members are destroyed in reverse order, so
    // the link goes before the mutex and the pointer that its callback uses; keep it declared
    // after them.
    std::mutex mutex;
    std::shared_ptr<DeviceStreams> served;
    std::unique_ptr<PacketFramingLink> link;
    std::vector<std::shared_ptr<StreamingInterface>> opened;
};

}  // namespace

TEST_F(DeviceStream, EchoesOneMebibyteIntact) {
    start("echo");
    auto stream = open();
    ASSERT_TRUE(stream);
    const auto sent = pattern(1024 * 1024, 3);
    std::vector<uint8_t> back;
    // Reading has to run beside the writing: the echo comes back during the transfer, and with
    // nobody reading it the windows could fill in both directions and stall the writer.
    auto reader = std::async(std::launch::async, [&] { return readToEnd(*stream, back, sent.size(), limitMs); });
    EXPECT_EQ(writeAll(*stream, sent.data(), sent.size(), limitMs), End::complete);
    EXPECT_EQ(reader.get(), End::complete);
    EXPECT_TRUE(back == sent);
    ASSERT_TRUE(streams());
    EXPECT_EQ(streams()->streamsAccepted(), 1u);
}

TEST_F(DeviceStream, SinkCountsWhatItReads) {
    start("sink");
    auto stream = open();
    ASSERT_TRUE(stream);
    const auto sent = pattern(300 * 1000 + 7, 4);
    ASSERT_EQ(writeAll(*stream, sent.data(), sent.size(), limitMs), End::complete);
    // Ends only the sending direction. The read below asks for one byte, so it can finish with
    // peerEnded only if the device ends its side without sending anything.
    stream->closeWrite();
    std::vector<uint8_t> nothing;
    EXPECT_EQ(readToEnd(*stream, nothing, 1, limitMs), End::peerEnded);
    EXPECT_TRUE(nothing.empty());
    ASSERT_TRUE(streams());
    // The device counts on its own schedule, so the total is waited for. The comparison after it
    // prints both numbers if they differ.
    EXPECT_TRUE(waitFor([&] { return streams()->bytesReceived() == sent.size(); }, limitMs));
    EXPECT_EQ(streams()->bytesReceived(), sent.size());
}

TEST_F(DeviceStream, SourceSendsItsBytesThenEnds) {
    const std::size_t size = 200 * 1000 + 3;
    start("source:" + std::to_string(size));
    auto stream = open();
    ASSERT_TRUE(stream);
    std::vector<uint8_t> got;
    // Asking for one byte more than the service sends means the read cannot complete by count: it
    // must see the end of the stream, and a surplus byte would show in the size.
    EXPECT_EQ(readToEnd(*stream, got, size + 1, limitMs), End::peerEnded);
    ASSERT_EQ(got.size(), size);
    for (std::size_t i = 0; i < size; ++i) {
        // FAIL leaves the test at the first wrong byte, which gives one message instead of up to
        // 200003.
        if (got[i] != device::sourcePatternByte(i)) FAIL() << "byte " << i;
    }
    stream->close();
}
