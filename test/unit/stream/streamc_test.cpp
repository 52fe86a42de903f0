// The stream object and the framing stream manager over a client packet framing and the simulated
// device's data phase on loopback, the device's framing serving streams as the device does.
#include "comm/streaming/framing_stream_manager_impl.h"
#include "comm/streaming/streamc.h"
#include "peers/device/device_streams.h"
#include "unit/stream/stream_support.h"
#include "unit/stream/packet_framing_link.h"

#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver.h"

#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadwindow.h"
#include "util/topic/telvo_io_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include "util/buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace telvo;
using namespace telvo::streamtest;
using device::DeviceStreams;
using device::StreamService;
using device::StreamServiceOptions;

namespace {

constexpr unsigned openLimitMs = 8000;
constexpr unsigned idleMs = 10000;

FramingStreamConfig clientConfig() {
    FramingStreamConfig c = device::defaultStreamConfig();
    c.recvWindow = c.sendWindow = 256;
    return c;
}

// The source service's `size` bytes, read up to the peer's end, each as the pattern says.
::testing::AssertionResult readsTheSourceToItsEnd(StreamingInterface& stream, std::size_t size) {
    std::vector<uint8_t> got;
    if (readToEnd(stream, got, size + 1, idleMs) != End::peerEnded)
        return ::testing::AssertionFailure() << "the read did not end at the peer's end";
    if (got.size() != size) return ::testing::AssertionFailure() << got.size() << " bytes, not " << size;
    for (std::size_t i = 0; i < size; ++i) {
        if (got[i] != device::sourcePatternByte(i)) return ::testing::AssertionFailure() << "byte " << i;
    }
    return ::testing::AssertionSuccess();
}

class StreamPair : public ::testing::Test {
protected:
    void SetUp() override {
        FramingStreamManagerImpl::install();
        link = std::make_unique<PacketFramingLink>();
        ASSERT_TRUE(link->connect(5000));
        client = link->client();
        server = link->device();
        manager = FramingStreamManagerImpl::of(client);
        ASSERT_TRUE(manager);
    }

    void serve(StreamService service, uint64_t sourceBytes = 0) {
        StreamServiceOptions o;
        o.service = service;
        o.sourceBytes = sourceBytes;
        o.config = device::defaultStreamConfig();
        device = DeviceStreams::serve(server, o);
        ASSERT_TRUE(device);
    }

    std::shared_ptr<StreamingInterface> open() {
        auto s = manager->open(client, clientConfig(), openLimitMs);
        if (s) opened.push_back(s);
        return s;
    }

    // Every stream is released, so that no stream timer outlives the test.
    void TearDown() override {
        for (auto& s : opened) {
            s->forceClose();
            s->release();
        }
        if (server) FramingStreamManagerImpl::of(server)->framingClosed();
        if (device) {
            EXPECT_TRUE(waitFor([&] { return device->streamsFinished() == device->streamsAccepted(); }, 5000));
        }
    }

    std::unique_ptr<PacketFramingLink> link;
    std::shared_ptr<PacketFraming> client, server;
    std::shared_ptr<FramingStreamManagerImpl> manager;
    std::shared_ptr<DeviceStreams> device;
    std::vector<std::shared_ptr<StreamingInterface>> opened;
};

}  // namespace

TEST_F(StreamPair, EchoDeliversEveryByteInOrder) {
    serve(StreamService::echo);
    auto stream = open();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->isOpen());
    EXPECT_EQ(stream->getTag(), 4097);

    const auto sent = pattern(3 * 1024 * 1024 + 17);
    std::vector<uint8_t> back;
    auto reader = std::async(std::launch::async, [&] { return readToEnd(*stream, back, sent.size(), idleMs); });
    EXPECT_EQ(writeAll(*stream, sent.data(), sent.size(), idleMs), End::complete);
    EXPECT_EQ(reader.get(), End::complete);
    EXPECT_TRUE(back == sent);
}

TEST_F(StreamPair, HalfCloseKeepsReadingToThePeersEnd) {
    serve(StreamService::sink);
    auto stream = open();
    ASSERT_TRUE(stream);
    const auto sent = pattern(700 * 1000, 2);
    ASSERT_EQ(writeAll(*stream, sent.data(), sent.size(), idleMs), End::complete);
    stream->closeWrite();
    EXPECT_FALSE(stream->isWriteable());
    EXPECT_FALSE(stream->isClosed());
    // The sink answers our end with its own once it has read everything.
    std::vector<uint8_t> nothing;
    EXPECT_EQ(readToEnd(*stream, nothing, 1, idleMs), End::peerEnded);
    EXPECT_TRUE(nothing.empty());
    EXPECT_TRUE(waitFor([&] { return device->bytesReceived() == sent.size(); }, idleMs));
    EXPECT_TRUE(waitFor([&] { return stream->isClosed(); }, idleMs));
}

// The peer sends and closes before we read anything: every byte is still read, then the end.
TEST_F(StreamPair, DataBeforeThePeersEndIsReadFirst) {
    const std::size_t size = 150 * 1000;
    serve(StreamService::source, size);
    auto stream = open();
    ASSERT_TRUE(stream);
    auto concrete = std::dynamic_pointer_cast<StreamC>(stream);
    ASSERT_TRUE(concrete);
    ASSERT_TRUE(waitFor([&] { return concrete->statistics().bytesReceived >= size; }, idleMs));
    EXPECT_TRUE(stream->available());

    ASSERT_TRUE(readsTheSourceToItsEnd(*stream, size));
    stream->close();
    EXPECT_TRUE(waitFor([&] { return stream->isClosed(); }, idleMs));
    EXPECT_TRUE(waitFor([&] { return device->streamsFinished() == 1; }, idleMs));
}

// Receive memory follows the data held, not the window: nothing while no data waits, the
// received bytes' segments while unread, nothing again once everything was read.
TEST_F(StreamPair, ReceiveBuffersFollowTheDataHeld) {
    const std::size_t size = 150 * 1000;
    serve(StreamService::source, size);
    auto stream = open();
    ASSERT_TRUE(stream);
    auto concrete = std::dynamic_pointer_cast<StreamC>(stream);
    ASSERT_TRUE(concrete);
    const std::size_t window = clientConfig().recvWindow;
    const std::size_t packet = concrete->engineRecord()->tcb.cfg.recvPacketSize;
    ASSERT_GT(packet, 0u);
    const std::size_t segments = (size + packet - 1) / packet;
    ASSERT_LT(segments, window);

    ASSERT_TRUE(waitFor([&] { return concrete->statistics().bytesReceived >= size; }, idleMs));
    // Every unread byte sits in a buffer, at most one (rounded up by the pool) per segment.
    const std::size_t held = concrete->receiveBufferBytes();
    EXPECT_GE(held, size);
    EXPECT_LE(held, segments * 2 * packet);

    ASSERT_TRUE(readsTheSourceToItsEnd(*stream, size));
    EXPECT_EQ(concrete->receiveBufferBytes(), 0u);
}

TEST_F(StreamPair, AnOpenStreamWithNoDataHoldsNoReceiveBuffers) {
    serve(StreamService::echo);
    auto stream = open();
    ASSERT_TRUE(stream);
    auto concrete = std::dynamic_pointer_cast<StreamC>(stream);
    ASSERT_TRUE(concrete);
    EXPECT_EQ(concrete->receiveBufferBytes(), 0u);
    // A round trip leaves nothing behind once read.
    const auto sent = pattern(64 * 1024 + 5, 3);
    std::vector<uint8_t> back;
    auto reader = std::async(std::launch::async, [&] { return readToEnd(*stream, back, sent.size(), idleMs); });
    EXPECT_EQ(writeAll(*stream, sent.data(), sent.size(), idleMs), End::complete);
    EXPECT_EQ(reader.get(), End::complete);
    EXPECT_TRUE(back == sent);
    EXPECT_EQ(concrete->receiveBufferBytes(), 0u);
}

TEST_F(StreamPair, AsynchronousOperationsCompleteOnTheIoService) {
    serve(StreamService::echo);
    auto stream = open();
    ASSERT_TRUE(stream);

    std::promise<std::pair<boost::system::error_code, unsigned>> zeroWrite, zeroRead, written, read;
    stream->asyncWriteSome("x", 0, [&](const boost::system::error_code& e, unsigned n) { zeroWrite.set_value({e, n}); });
    auto w = zeroWrite.get_future().get();
    EXPECT_FALSE(w.first);
    EXPECT_EQ(w.second, 0u);

    char buffer[16];
    stream->asyncReadSome(buffer, 0, [&](const boost::system::error_code& e, unsigned n) { zeroRead.set_value({e, n}); });
    auto r0 = zeroRead.get_future().get();
    EXPECT_EQ(r0.first, make_error_code(UTELVO_STREAM_ARG_ERROR));
    EXPECT_EQ(r0.second, 0u);

    static const char text[] = "hello, stream";
    stream->asyncWriteAll(text, sizeof text, [&](const boost::system::error_code& e, unsigned n) { written.set_value({e, n}); });
    auto w1 = written.get_future().get();
    EXPECT_FALSE(w1.first);
    EXPECT_EQ(w1.second, sizeof text);
    std::string echoed;
    while (echoed.size() < sizeof text) {
        std::promise<std::pair<boost::system::error_code, unsigned>> one;
        stream->asyncReadSome(buffer, sizeof buffer, [&](const boost::system::error_code& e, unsigned n) { one.set_value({e, n}); });
        auto got = one.get_future().get();
        ASSERT_FALSE(got.first);
        echoed.append(buffer, got.second);
    }
    EXPECT_EQ(echoed, std::string(text, sizeof text));

    std::promise<boost::system::error_code> closed;
    stream->asyncClose([&](const boost::system::error_code& e) { closed.set_value(e); });
    auto fc = closed.get_future();
    ASSERT_EQ(fc.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(fc.get());
    EXPECT_TRUE(stream->isClosed());
    // Closing a closed stream completes at once.
    std::promise<boost::system::error_code> again;
    stream->asyncClose([&](const boost::system::error_code& e) { again.set_value(e); });
    EXPECT_FALSE(again.get_future().get());
}

// A read waiting when its data arrives completes on the io thread that received the data, within
// that thread's turn (what its handler sends joins the turn's send batch), not in a handler posted
// for another thread to wake up for. A read whose data is already there when it is asked for still
// completes on the io service, not on the caller's thread.
TEST_F(StreamPair, AReadWaitingForDataCompletesInTheReceivingTurn) {
    serve(StreamService::echo);
    auto stream = open();
    ASSERT_TRUE(stream);
    struct Outcome {
        unsigned n = 0;
        bool inTurn = false;
        std::thread::id thread;
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::promise<Outcome> got;
        char buffer[16];
        stream->asyncReadSome(buffer, sizeof buffer, [&](const boost::system::error_code& e, unsigned n) {
            got.set_value(Outcome{e ? 0 : n, SendBatch::active(), std::this_thread::get_id()});
        });
        stream->asyncWriteAll("ping", 4, [](const boost::system::error_code&, unsigned) {});
        auto f = got.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const Outcome r = f.get();
        EXPECT_EQ(4u, r.n);
        EXPECT_TRUE(r.inTurn) << "the handler was posted instead of run by the receiving thread";
        EXPECT_NE(std::this_thread::get_id(), r.thread);
    }
    // The echo of one more write is there before the read is asked for.
    stream->asyncWriteAll("pong", 4, [](const boost::system::error_code&, unsigned) {});
    ASSERT_TRUE(waitFor([&] { return stream->available(); }, idleMs));
    std::promise<Outcome> got;
    char buffer[16];
    stream->asyncReadSome(buffer, sizeof buffer, [&](const boost::system::error_code& e, unsigned n) {
        got.set_value(Outcome{e ? 0 : n, SendBatch::active(), std::this_thread::get_id()});
    });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Outcome r = f.get();
    EXPECT_EQ(4u, r.n);
    EXPECT_NE(std::this_thread::get_id(), r.thread);
}

TEST_F(StreamPair, FramingCloseAbortsItsStreams) {
    serve(StreamService::sink);
    auto stream = open();
    ASSERT_TRUE(stream);
    std::promise<boost::system::error_code> read;
    char buffer[64];
    stream->asyncReadSome(buffer, sizeof buffer, [&](const boost::system::error_code& e, unsigned) { read.set_value(e); });
    client->framingClose();
    auto f = read.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "pending read never completed";
    EXPECT_EQ(f.get(), make_error_code(UTELVO_STREAM_CLOSED));
    EXPECT_TRUE(stream->isClosed());
    EXPECT_FALSE(stream->isWriteable());
}

// The streams' resets leave before the framing's transceivers close: the device's stream ends at
// once, not at the device's keep-alive time-out (seconds later).
TEST_F(StreamPair, FramingCloseResetsThePeersStreams) {
    serve(StreamService::sink);
    auto stream = open();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(waitFor([&] { return device->streamsAccepted() == 1; }, 3000));
    ASSERT_EQ(device->streamsFinished(), 0u);
    client->framingClose();
    EXPECT_TRUE(stream->isClosed());
    EXPECT_TRUE(waitFor([&] { return device->streamsFinished() == 1; }, 1500))
        << "the device's stream did not see the abort";
    // Closing again sends nothing more and changes nothing.
    EXPECT_EQ(client->framingClose(), Framing::CLOSED);
}

// The device closes first: its resets end our stream, and our own close afterwards, with nothing
// left to abort, neither waits nor fails.
TEST_F(StreamPair, PeerFramingCloseEndsOursAndOurCloseIsQuick) {
    serve(StreamService::sink);
    auto stream = open();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(waitFor([&] { return device->streamsAccepted() == 1; }, 3000));
    server->framingClose();
    EXPECT_TRUE(waitFor([&] { return stream->isClosed(); }, 1500)) << "our stream did not see the device's abort";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->framingClose(), Framing::CLOSED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

// Nobody serves streams on the far side: its manager answers the SYN with a reset, and the
// stream ends aborted long before the open limit.
TEST_F(StreamPair, UnknownTagIsAnsweredWithAReset) {
    FramingStreamManagerImpl::of(server);  // a manager that does not listen
    auto stream = manager->openAsync(client, clientConfig(), openLimitMs);
    ASSERT_TRUE(stream);
    opened.push_back(stream);
    EXPECT_TRUE(waitFor([&] { return stream->isClosed(); }, 3000));
    EXPECT_FALSE(stream->isOpen());
}

TEST_F(StreamPair, AResetForAnUnknownTagIsNotAnswered) {
    auto serverManager = FramingStreamManagerImpl::of(server);
    const uint64_t before = link->deviceStreamPacketsSent();
    telvo_win_info rst{};
    rst.type = TELVO_WIN_RST;
    rst.version = 1;
    uint8_t bytes[TELVO_WIN_MAX_LENGTH];
    uint16_t length = sizeof bytes;
    ASSERT_TRUE(telvo_stream_encode_window(&rst, bytes, &length));
    telvo_win_info ack = rst;
    ack.type = TELVO_WIN_ACK;
    uint8_t ackBytes[TELVO_WIN_MAX_LENGTH];
    uint16_t ackLength = sizeof ackBytes;
    ASSERT_TRUE(telvo_stream_encode_window(&ack, ackBytes, &ackLength));
    Buffer empty;
    client->send(empty, 5000, true, Framing::payloads_t{std::make_shared<PayloadWindow>(bytes, length)});
    // An ACK behind it is answered: once that answer is out, the RST was handled without one.
    client->send(empty, 5001, true, Framing::payloads_t{std::make_shared<PayloadWindow>(ackBytes, ackLength)});
    EXPECT_TRUE(waitFor([&] { return link->deviceStreamPacketsSent() == before + 1; }, 3000));
    EXPECT_EQ(link->deviceStreamPacketsSent(), before + 1);
}

// A window that names other stream ids than the stream's own, as a late packet of an earlier
// stream of the same tag would: dropped, so that even a reset in it leaves the stream as it is.
TEST_F(StreamPair, AWindowWithOtherStreamIdsIsDropped) {
    serve(StreamService::echo);
    auto stream = open();
    ASSERT_TRUE(stream);
    const uint16_t tag = static_cast<uint16_t>(stream->getTag());
    for (uint8_t type : {uint8_t(TELVO_WIN_RST), uint8_t(TELVO_WIN_FIN)}) {
        telvo_win_info window{};
        window.type = type;
        window.version = 1;
        window.idCP = 0xfffe;
        window.idSP = 0xfffd;
        uint8_t bytes[TELVO_WIN_MAX_LENGTH];
        uint16_t length = sizeof bytes;
        ASSERT_TRUE(telvo_stream_encode_window(&window, bytes, &length));
        Buffer empty;
        server->send(empty, tag, true, Framing::payloads_t{std::make_shared<PayloadWindow>(bytes, length)});
        // The echo comes back behind it on the same link: by then the window was handled.
        const auto sent = pattern(1000, type);
        ASSERT_EQ(writeAll(*stream, sent.data(), sent.size(), idleMs), End::complete) << unsigned(type);
        std::vector<uint8_t> back;
        EXPECT_EQ(readToEnd(*stream, back, sent.size(), idleMs), End::complete) << unsigned(type);
        EXPECT_TRUE(back == sent) << unsigned(type);
        EXPECT_TRUE(stream->isOpen()) << unsigned(type);
        EXPECT_TRUE(stream->isWriteable()) << unsigned(type);
    }
}

TEST_F(StreamPair, OpenGivesUpAtItsLimit) {
    link->setDeviceStreamFilter([](uint64_t) { return false; });
    serve(StreamService::echo);
    const unsigned limit = 400;
    auto start = std::chrono::steady_clock::now();
    auto stream = manager->open(client, clientConfig(), limit);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_FALSE(stream);
    EXPECT_GE(elapsed.count(), limit);
    EXPECT_LT(elapsed.count(), limit + 2000);
}

// A burst of opens on one framing runs a bounded number of handshakes at once: the others send
// nothing until a place frees, so a link too slow for the whole burst's repeated SYNs still opens
// the first ones, and then the rest in turn. An open given up while it waits sends nothing at all.
TEST_F(StreamPair, ABurstOfOpensRunsABoundedNumberOfHandshakesAtOnce) {
    // Until the device answers, no handshake can end.
    const auto answering = std::make_shared<std::atomic<bool>>(false);
    link->setDeviceStreamFilter([answering](uint64_t) { return answering->load(); });
    serve(StreamService::echo);
    struct Outcomes {
        std::atomic<unsigned> answered{0};
        std::atomic<unsigned> succeeded{0};
    };
    const auto outcomes = std::make_shared<Outcomes>();
    FramingStreamConfig cfg = clientConfig();
    // SYNs repeated often, and long enough for any build to see the first ones still repeating.
    cfg.timeoutMsec = 200;
    cfg.maxRetrans = 300;
    const unsigned places = FramingStreamManagerImpl::handshakeLimit;
    const unsigned burst = places + 8;
    std::vector<std::shared_ptr<StreamC>> streams;
    for (unsigned i = 0; i < burst; ++i) {
        auto s = manager->openAsync(client, cfg, 60000, [outcomes](const std::shared_ptr<StreamingInterface>& o) {
            if (o) ++outcomes->succeeded;
            ++outcomes->answered;
        });
        ASSERT_TRUE(s);
        opened.push_back(s);
        streams.push_back(std::dynamic_pointer_cast<StreamC>(s));
        ASSERT_TRUE(streams.back());
    }
    // One more, given up while it waits.
    const auto givenUp = std::make_shared<std::promise<bool>>();
    auto last = manager->openAsync(client, cfg, 300, [givenUp](const std::shared_ptr<StreamingInterface>& o) {
        givenUp->set_value(static_cast<bool>(o));
    });
    ASSERT_TRUE(last);
    opened.push_back(last);
    EXPECT_FALSE(givenUp->get_future().get());
    EXPECT_TRUE(last->isClosed());
    // The first ones repeat their SYNs, unanswered; the rest have sent nothing meanwhile.
    ASSERT_TRUE(waitFor(
        [&] {
            for (unsigned i = 0; i < places; ++i) {
                if (streams[i]->statistics().packetsSent < 2) return false;
            }
            return true;
        },
        idleMs));
    for (unsigned i = places; i < burst; ++i) {
        EXPECT_EQ(0u, streams[i]->statistics().packetsSent) << "open " << i << " of a burst of " << burst;
    }
    EXPECT_EQ(0u, std::dynamic_pointer_cast<StreamC>(last)->statistics().packetsSent) << "given up while waiting";
    EXPECT_EQ(0u, outcomes->answered.load());
    // Once the device answers, every open of the burst gets its stream.
    answering->store(true);
    EXPECT_TRUE(waitFor([&] { return outcomes->answered.load() == burst; }, 30000));
    EXPECT_EQ(burst, outcomes->succeeded.load());
    for (const auto& stream : streams) EXPECT_TRUE(stream->isOpen());
}

// An open that meets the framing's close (asked after it, or while its stream is being made)
// fails at once, as an open finding no free tag does: no stream, no handshake place held, and the
// handler never called; never a stream that starts after the close.
namespace {
struct CloseCase {
    const char* name;
    bool whileMade;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
class OpenMeetingTheClose : public StreamPair, public ::testing::WithParamInterface<CloseCase> {};
}  // namespace

TEST_P(OpenMeetingTheClose, FailsAtOnceAndHoldsNoHandshakePlace) {
    serve(StreamService::echo);
    if (GetParam().whileMade) {
        manager->setOpenHook([this] { client->framingClose(); });
    } else {
        client->framingClose();
    }
    const auto called = std::make_shared<std::atomic<bool>>(false);
    auto stream = manager->openAsync(client, clientConfig(), 60000,
                                     [called](const std::shared_ptr<StreamingInterface>&) { called->store(true); });
    manager->setOpenHook(nullptr);
    if (stream) opened.push_back(stream);
    EXPECT_FALSE(stream) << "an open went on after the framing closed";
    EXPECT_EQ(0u, manager->handshakesUnderWay());
    EXPECT_TRUE(waitFor([&] { return manager->streamCount() == 0; }, 3000)) << manager->streamCount();
    EXPECT_FALSE(called->load());
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenMeetingTheClose,
                         ::testing::Values(CloseCase{"afterTheClose", false}, CloseCase{"whileItsStreamIsMade", true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

TEST_F(StreamPair, PeerAbortEndsPendingCalls) {
    serve(StreamService::sink);
    auto stream = open();
    ASSERT_TRUE(stream);
    // The device aborts its streams: their resets reach ours.
    FramingStreamManagerImpl::of(server)->framingClosed();
    std::vector<uint8_t> nothing;
    EXPECT_EQ(readToEnd(*stream, nothing, 1, idleMs), End::peerEnded);
    EXPECT_TRUE(stream->isClosed());
}

// Tags: the first is 4097, the counter wraps after 8191 to 4096, and a table with one free tag
// hands out that one.
TEST(StreamManagerTags, HandsOutTheFreeTagsInTurn) {
    FramingStreamManagerImpl::install();
    auto lone = PacketFramingLink::lone();
    auto manager = FramingStreamManagerImpl::of(lone);
    ASSERT_TRUE(manager);
    std::vector<std::shared_ptr<StreamC>> held;
    for (unsigned tag = 4096; tag <= 8191; ++tag) {
        if (tag != 6000) held.push_back(StreamC::create(lone, static_cast<uint16_t>(tag)));
    }
    EXPECT_EQ(manager->streamCount(), 4095u);
    auto stream = manager->openAsync(lone, clientConfig(), 0);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->getTag(), 6000);
    EXPECT_FALSE(manager->openAsync(lone, clientConfig(), 0)) << "every tag is in use";
    stream->forceClose();
    stream->release();
    stream.reset();
    held.clear();
    // Destroyed streams leave the table.
    EXPECT_TRUE(waitFor([&] { return manager->streamCount() == 0; }, 3000));
    auto next = manager->openAsync(lone, clientConfig(), 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->getTag(), 6001);
    next->forceClose();
    next->release();
}

TEST(StreamManagerTags, RefusesReservationsAndIncomingStreams) {
    FramingStreamManagerImpl::install();
    auto lone = PacketFramingLink::lone();
    auto manager = FramingStreamManagerImpl::of(lone);
    uint16_t tag = 0;
    EXPECT_FALSE(manager->reserve(tag, lone, 4100));
    EXPECT_FALSE(manager->accept(0));
}

// Stream packets wait in a bounded queue: with every io worker held, a burst beyond the bound is
// dropped and counted instead of growing the queue.
TEST(StreamManagerQueue, BurstBeyondTheBoundIsDropped) {
    FramingStreamManagerImpl::install();
    auto lone = PacketFramingLink::lone();
    auto manager = FramingStreamManagerImpl::of(lone);
    ASSERT_TRUE(manager);
    auto service = TelvoIoServiceSingleton::instancePtr();
    const unsigned workers = service->maxThreads();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<unsigned> held{0};
    for (unsigned i = 0; i < workers; ++i) {
        boost::asio::post(service->getIoService(), [&held, released]() {
            ++held;
            released.wait();
        });
    }
    ASSERT_TRUE(waitFor([&] { return held.load() == workers; }, 5000));
    const std::size_t burst = FramingStreamManagerImpl::packetQueueLimit + 500;
    for (std::size_t i = 0; i < burst; ++i) {
        // No window: delivery drops them silently, so the burst costs nothing once released.
        manager->put(lone, std::make_shared<Packet>(Header::CURRENT_VERSION, Header::DATA, TSI(1, 2, 3), 0, 5000));
    }
    // The first packet went to the waiting delivery at once; the queue holds the bound.
    EXPECT_EQ(manager->droppedPackets(), burst - 1 - FramingStreamManagerImpl::packetQueueLimit);
    release.set_value();
}
