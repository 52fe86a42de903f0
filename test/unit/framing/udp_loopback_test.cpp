// A client packet framing over the UDP transceiver and the simulated device's data phase (a
// server-role packet framing behind the device's UDP loop), over real UDP on loopback.

#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <functional>
#include <string>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "base/configuration.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/packet/payloadnonce.h"
#include "framework/telvo_udp_socket.h"
#include "peers/device/device_data_phase.h"
#include "support/log_capture.h"
#include "unit/framing_xcv/rendezvous_device.h"
#include "unit/framing/framing_fakes.h"
#include "util/buffer.h"

namespace telvo {
namespace {

using peers::UdpEndpoint;
using test::Bytes;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

const TSI testTsi(11, 22, 33);

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// Keep-alive values for the whole program, shorter than the library's so that a silent peer is
// noticed within seconds, yet far longer than a loaded machine leaves this process unscheduled:
// a time-out of a few hundred milliseconds closed busy and idle connections alike whenever the
// process (or only its receiving thread) was held off for that long, with the peer's keep-alives
// waiting in the socket.
const ms keepAliveInterval(250);
const ms keepAliveTimeOut(2000);

class ShortKeepAlive : public ::testing::Environment {
public:
    void SetUp() override {
        Configuration::instance->readConfigFile("/nonexistent", true, "");
        Configuration::instance->updateItem(
            1, "microKeepAliveInterval=" + std::to_string(keepAliveInterval.count()));
        Configuration::instance->updateItem(2,
                                            "microKeepAliveTimeOut=" + std::to_string(keepAliveTimeOut.count()));
    }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new ShortKeepAlive());

template <class Pred>
bool eventually(Pred pred, ms limit = ms(5000)) {
    const auto deadline = Clock::now() + limit;
    // The framing signals no event a test could wait on for these conditions; a short pause
    // between looks, bounded by the deadline.
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(ms(5));
    }
    return true;
}

// Connects the transceiver and waits until it can send from a port of its own.
bool connectedAndReady(const std::shared_ptr<TransceiverUDP>& t) {
    t->asyncConnect([](const boost::system::error_code&) {});
    return eventually([&] { return t->canSendPacket() == 0 && t->localPort() != 0; });
}

struct Loopback {
    explicit Loopback(bool answerOnReceivingThread = false) {
        device.answerOnReceivingThread(answerOnReceivingThread);
        device.handlers().add(0, [](const Bytes& request, uint16_t) {
            Bytes answer(request.rbegin(), request.rend());
            return std::optional<Bytes>(answer);
        });
        device.handlers().add(0xF000, [](const Bytes& request, uint16_t) {
            Bytes answer{'F'};
            answer.insert(answer.end(), request.begin(), request.end());
            return std::optional<Bytes>(answer);
        });
        loop.start();
        transceiver = TransceiverUDP::create("(11.22.33) client", true, loopback(loop.port()));
        framing = PacketFraming::create("(11.22.33) client", true, keys.client, transceiver, nullptr, nullptr);
    }
    ~Loopback() {
        framing->framingClose();
        loop.stop();
    }
    bool connected() {
        return eventually([&] { return framing->connectionState() == 2; });
    }
    std::shared_ptr<PacketFraming> deviceFraming() {
        auto all = device.framings();
        return all.empty() ? nullptr : all[0];
    }
    // Resent every `resend` ms: a loaded host can then get two answers, the second left queued.
    Framing::result_t ask(const std::string& text, uint16_t tag, std::string& answer, uint32_t wait = 2000,
                          uint32_t resend = 200) {
        uint8_t bytes[2048];
        std::copy(text.begin(), text.end(), bytes);
        unsigned received = 0;
        const auto res = framing->sendRecv(bytes, sizeof(bytes), static_cast<unsigned>(text.size()), received, tag,
                                           wait, resend);
        answer.assign(reinterpret_cast<const char*>(bytes), received);
        return res;
    }

    bool onLoopThread() {
        std::lock_guard<std::mutex> lock(loopThreadLock);
        return std::this_thread::get_id() == loopThread;
    }

    test::CryptoPair keys;
    std::mutex loopThreadLock;
    std::thread::id loopThread;
    // Declared before the device: the device's framings still send while they close.
    peers::UdpPeerLoop loop{"127.0.0.1", 0, [this](const Bytes& b, const UdpEndpoint& from) {
                                {
                                    std::lock_guard<std::mutex> lock(loopThreadLock);
                                    loopThread = std::this_thread::get_id();
                                }
                                device.handle(b, from);
                                return std::vector<peers::Datagram>();
                            }};
    peers::DeviceDataPhase device{[this](const TSI& tsi) {
                                      return tsi.cp == testTsi.cp && tsi.sp == testTsi.sp ? keys.device : nullptr;
                                  },
                                  [this](const Bytes& b, const UdpEndpoint& to) { loop.send(b, to); }};
    std::shared_ptr<TransceiverUDP> transceiver;
    std::shared_ptr<PacketFraming> framing;
};

TEST(UdpLoopback, DialoguesOnUserTagsAndOneWayDataBothWays) {
    Loopback l;
    ASSERT_TRUE(l.connected());
    EXPECT_EQ(5, l.framing->framingType());
    std::string answer;
    for (int i = 0; i < 20; ++i) {
        const std::string request = "abc" + std::to_string(i);
        ASSERT_EQ(Framing::OK, l.ask(request, 0, answer)) << i;
        EXPECT_EQ(std::string(request.rbegin(), request.rend()), answer);
    }
    ASSERT_EQ(Framing::OK, l.ask("xyz", 0, answer));
    EXPECT_EQ("zyx", answer);
    ASSERT_EQ(Framing::OK, l.ask("tag", 0xF000, answer));
    EXPECT_EQ("Ftag", answer);
    // Unsolicited data on the top tag, from the device to the client.
    auto device = l.deviceFraming();
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->clientRole());
    Bytes push{'p', 'u', 's', 'h'};
    Buffer out(push.data(), 4);
    out.goTo(out.end());
    ASSERT_EQ(Framing::OK, device->send(out, 0xFFFF, false, std::shared_ptr<Payload>()));
    uint8_t bytes[16];
    Buffer reader(bytes, sizeof(bytes));
    uint16_t tag = 0;
    ASSERT_EQ(Framing::OK, l.framing->recv(reader, tag, 3000));
    EXPECT_EQ(0xFFFF, tag);
    EXPECT_EQ(push, Bytes(reader.start(), reader.getPos()));
}

// A device that answers on its receive loop's thread (as the benchmarks' device does) answers
// every dialogue there, refusals too, and none waits for a thread of the device's own.
TEST(UdpLoopback, ADeviceAnsweringOnItsReceivingThreadAnswersEveryDialogueThere) {
    Loopback l(true);
    std::atomic<int> elsewhere{0}, asked{0};
    l.device.handlers().add(0xF001, [&](const Bytes& request, uint16_t) {
        ++asked;
        if (!l.onLoopThread()) ++elsewhere;
        if (request == Bytes{'n', 'o'}) throw peers::DeviceException{0x1234};
        return std::optional<Bytes>(request);
    });
    ASSERT_TRUE(l.connected());
    std::string answer;
    // The first packets may reach the framing before it receives; they are answered as well.
    ASSERT_EQ(Framing::OK, l.ask("first", 0xF001, answer));
    EXPECT_EQ("first", answer);
    elsewhere = 0;
    asked = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string request = "r" + std::to_string(i);
        ASSERT_EQ(Framing::OK, l.ask(request, 0xF001, answer)) << i;
        EXPECT_EQ(request, answer);
    }
    EXPECT_EQ(Framing::NOTIFICATION, l.ask("no", 0xF001, answer));
    EXPECT_EQ(21, asked.load());
    EXPECT_EQ(0, elsewhere.load());
}

// A notification only counts from the connection's peer: the same datagrams from another socket
// do not end a dialogue, whatever number they carry; the device's own refusal does.
TEST(UdpLoopback, ANotificationFromAStrangerIsIgnoredAndFromThePeerEndsTheDialogue) {
    Loopback l;
    std::atomic<bool> refuse{false};
    // No answer on this tag; once refusing, the device's refusal: a clear notification with the
    // request's tag and number.
    l.device.handlers().add(0xF001, [&](const Bytes&, uint16_t) -> std::optional<Bytes> {
        if (refuse) throw peers::DeviceException{0x8004};
        return std::nullopt;
    });
    ASSERT_TRUE(l.connected());
    // The client's numbers are still small here: the stranger covers all of them.
    std::vector<Bytes> notices;
    for (uint16_t seq = 0; seq < 128; ++seq) {
        Packet n(2, 22, testTsi, seq, 0xF001);
        ASSERT_TRUE(n.insertPayload(std::make_shared<PayloadNotify>(0x8004, 0, nullptr)));
        ASSERT_TRUE(n.encode());
        notices.emplace_back(n.getOBuffer()->start(), n.getOBuffer()->start() + n.getOBuffer()->used());
    }
    const UdpEndpoint client = loopback(l.transceiver->localPort());
    peers::UdpPeerLoop stranger("127.0.0.1", 0, [](const Bytes&, const UdpEndpoint&) {
        return std::vector<peers::Datagram>();
    });
    stranger.start();
    std::thread sender([&] {
        for (int i = 0; i < 5; ++i) {
            for (const auto& notice : notices) stranger.send(notice, client);
            std::this_thread::sleep_for(ms(50));  // spread over the dialogue
        }
    });
    std::string answer;
    EXPECT_EQ(Framing::NONE_AVAIL, l.ask("q", 0xF001, answer, 600));
    sender.join();
    refuse = true;
    EXPECT_EQ(Framing::NOTIFICATION, l.ask("q", 0xF001, answer, 3000));
    EXPECT_EQ(std::string("\0\0\x80\x04", 4), answer);
    stranger.stop();
}

TEST(UdpLoopback, KeepAliveHoldsAnIdleConnectionAndClosesItWhenThePeerFallsSilent) {
    Loopback l;
    ASSERT_TRUE(l.connected());
    std::string answer;
    ASSERT_EQ(Framing::OK, l.ask("a", 0, answer));
    // Idle for two time-outs: the keep-alives of both ends hold it open.
    EXPECT_FALSE(eventually([&] { return l.framing->isClosed(); }, 2 * keepAliveTimeOut));
    l.loop.stop();  // the device goes silent
    const auto silent = Clock::now();
    ASSERT_TRUE(eventually([&] { return l.framing->isClosed(); }, 3 * keepAliveTimeOut));
    // By the keep-alive's time-out, well before the longer wait for a first packet (10 s).
    EXPECT_LT(Clock::now() - silent, 2 * keepAliveTimeOut);
    EXPECT_EQ(Framing::SEND_FAIL, l.ask("b", 0, answer));
}

// Close from either side: the closing end is closed at once, the other notices the silence.
struct CloseCase {
    const char* name;
    bool clientCloses;
};

class UdpClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(UdpClose, TheClosingEndAtOnceTheOtherByItsKeepAlive) {
    Loopback l;
    ASSERT_TRUE(l.connected());
    std::string answer;
    // Sent once: a second answer to a resend would still be readable after the close.
    ASSERT_EQ(Framing::OK, l.ask("a", 0, answer, 5000, 5000));
    auto device = l.deviceFraming();
    ASSERT_TRUE(device);
    if (!GetParam().clientCloses) {
        device->framingClose();
        EXPECT_TRUE(device->isClosed());
        EXPECT_NE(Framing::OK, l.ask("b", 0, answer, 300));
        EXPECT_TRUE(eventually([&] { return l.framing->isClosed(); }, 3 * keepAliveTimeOut));
        return;
    }
    EXPECT_EQ(Framing::CLOSED, l.framing->framingClose());
    EXPECT_TRUE(l.framing->isClosed());
    EXPECT_EQ(Framing::SEND_FAIL, l.ask("b", 0, answer));
    uint8_t bytes[4];
    Buffer reader(bytes, 4);
    uint16_t tag = 0;
    EXPECT_EQ(Framing::CLOSED, l.framing->recv(reader, tag, 100));
    EXPECT_TRUE(eventually([&] { return device->isClosed(); }, 3 * keepAliveTimeOut));
}

INSTANTIATE_TEST_SUITE_P(Sides, UdpClose, ::testing::Values(CloseCase{"client", true}, CloseCase{"device", false}),
                         [](const ::testing::TestParamInfo<CloseCase>& i) { return std::string(i.param.name); });

// ---- the UDP transceiver itself

TEST(TransceiverUdp, AMappedAddressIsSentToAsIpv4AndAReceiveAfterCloseFailsWithStopped) {
    auto plain = TransceiverUDP::create("t", true, UdpEndpoint(boost::asio::ip::make_address("::ffff:127.0.0.1"), 4000));
    EXPECT_EQ(5, plain->connType());
    EXPECT_TRUE(plain->isOpenConn());
    test::Waiter w;
    int connected = -1;
    plain->asyncConnect([&](const boost::system::error_code& ec) { w.change([&] { connected = ec.value(); }); });
    ASSERT_TRUE(w.waitFor([&] { return connected != -1; }));
    EXPECT_EQ(0, connected);
    EXPECT_EQ(loopback(4000), plain->peer());
    const auto v6 = UdpEndpoint(boost::asio::ip::make_address("2001:db8::1"), 4000);
    auto other = TransceiverUDP::create("t", true, v6);
    other->asyncConnect([](const boost::system::error_code&) {});
    EXPECT_EQ(v6, other->peer());
    plain->trClose();
    EXPECT_TRUE(plain->isClosedConn());
    plain->trClose();
    uint8_t buffer[8];
    int stopped = -1;
    plain->asyncRecvPacket(buffer, 8, [&](const boost::system::error_code& ec, uint32_t n) {
        w.change([&] { stopped = ec == make_error_code(err_stopped) && n == 0 ? 1 : 0; });
    });
    ASSERT_TRUE(w.waitFor([&] { return stopped != -1; }));
    EXPECT_EQ(1, stopped);
}

TEST(TransceiverUdp, SendsInFlightAreBoundedAndCompletionsMakeRoom) {
    auto t = TransceiverUDP::create("t", true, loopback(9));
    ASSERT_TRUE(connectedAndReady(t));
    std::atomic<int> woken{0};
    t->setSendReadyHandler([&] { ++woken; });
    // The socket has no room: what is handed over waits, up to the bound, then the sender is told
    // to wait instead of the packet being lost.
    t->holdSocket(true);
    t->setMaxInFlight(3);
    test::CryptoPair keys;
    uint16_t used = 0;
    const uint8_t data[1] = {1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, t->trSendPacket(keys.client->encryptPacket(data, 1, 0, {}, nullptr, 0, used)));
    }
    EXPECT_EQ(3u, t->inFlight());
    EXPECT_EQ(4, t->canSendPacket());
    EXPECT_EQ(1, t->trSendPacket(keys.client->encryptPacket(data, 1, 0, {}, nullptr, 0, used)));
    EXPECT_EQ(0, woken.load());
    // Room again: the waiting packets leave and the sender is woken.
    t->holdSocket(false);
    EXPECT_TRUE(eventually([&] { return t->canSendPacket() == 0 && woken > 0 && t->inFlight() == 0; }));
    t->setSendReadyHandler(nullptr);
}

// Datagrams handed over during a send batch are held, counted against the bound, and leave in
// order when the batch ends.
TEST(TransceiverUdp, ABatchHoldsItsDatagramsAndSendsThemInOrderAtItsEnd) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket receiver(io, loopback(0));
    receiver.non_blocking(true);
    auto t = TransceiverUDP::create("t", true, loopback(receiver.local_endpoint().port()));
    ASSERT_TRUE(connectedAndReady(t));
    test::CryptoPair keys;
    std::vector<Bytes> sent;
    uint16_t used = 0;
    {
        SendBatch batch;
        for (uint8_t i = 0; i < 40; ++i) {
            auto packet = keys.client->encryptPacket(&i, 1, 0, {}, nullptr, 0, used);
            sent.push_back(test::wire(packet));
            ASSERT_EQ(0, t->trSendPacket(packet));
        }
        EXPECT_EQ(40u, t->inFlight());
        uint8_t probe[2048];
        boost::system::error_code ec;
        receiver.receive(boost::asio::buffer(probe), 0, ec);
        EXPECT_EQ(boost::asio::error::would_block, ec) << "a datagram left before the batch ended";
    }
    EXPECT_EQ(0u, t->inFlight());
    for (const Bytes& expected : sent) {
        Bytes got(2048);
        boost::system::error_code ec;
        std::size_t n = 0;
        ASSERT_TRUE(eventually([&] {
            n = receiver.receive(boost::asio::buffer(got), 0, ec);
            return !ec;
        }));
        got.resize(n);
        EXPECT_EQ(expected, got);
    }
}

// What was accepted before a close still leaves before the socket closes: a stream's reset handed
// over just before its connection closes is the peer's only word of the end. Two holders of the
// sending turn: the closing thread's own batch (a close from within a receive handler), with a
// datagram another thread queued behind it; and another thread's batch, still sending when the
// close begins.
TEST(TransceiverUdp, ACloseSendsWhatWasAcceptedBeforeIt) {
    for (const bool ownBatch : {true, false}) {
        SCOPED_TRACE(ownBatch ? "the closing thread's batch" : "another thread's batch");
        boost::asio::io_context io;
        boost::asio::ip::udp::socket receiver(io, loopback(0));
        receiver.non_blocking(true);
        auto t = TransceiverUDP::create("t", true, loopback(receiver.local_endpoint().port()));
        ASSERT_TRUE(connectedAndReady(t));
        test::CryptoPair keys;
        std::mutex sentMutex;
        std::vector<Bytes> sent;
        const auto send = [&](uint8_t i) {
            uint16_t used = 0;
            auto packet = keys.client->encryptPacket(&i, 1, 0, {}, nullptr, 0, used);
            std::lock_guard<std::mutex> lock(sentMutex);
            const int r = t->trSendPacket(packet);
            if (r == 0) sent.push_back(test::wire(packet));
            return r;
        };
        if (ownBatch) {
            SendBatch batch;
            for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(0, send(i));
            std::thread other([&] { EXPECT_EQ(0, send(3)); });
            other.join();
            t->trClose();
            EXPECT_TRUE(t->isClosedConn());
        } else {
            // The holder hands over a datagram every millisecond until the close refuses them.
            std::atomic<bool> refused{false};
            std::thread holder([&] {
                SendBatch batch;
                const auto deadline = Clock::now() + std::chrono::seconds(20);
                for (uint8_t i = 0; Clock::now() < deadline; ++i) {
                    if (send(i) == 2) {
                        refused = true;
                        break;
                    }
                    std::this_thread::sleep_for(ms(1));
                }
            });
            ASSERT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> lock(sentMutex);
                return !sent.empty();
            }));
            t->trClose();
            holder.join();
            EXPECT_TRUE(refused);
        }
        EXPECT_EQ(0u, t->inFlight());
        for (const Bytes& expected : sent) {
            Bytes got(2048);
            boost::system::error_code ec;
            std::size_t n = 0;
            if (!eventually([&] {
                    n = receiver.receive(boost::asio::buffer(got), 0, ec);
                    return !ec;
                })) {
                ADD_FAILURE() << "datagram " << (&expected - sent.data()) << " of " << sent.size() << " lost";
                break;
            }
            got.resize(n);
            EXPECT_EQ(expected, got);
        }
    }
}

// A burst waiting in the socket, longer than what one turn takes, with a stranger's datagrams
// among the peer's: the peer's arrive whole, in order and cut to the receive's size, the
// stranger's are dropped. Some receives are asked for from within the handler (the turn goes on
// with datagrams taken from the socket together), some from another thread afterwards (what was
// taken but not handed on yet comes first).
TEST(TransceiverUdp, ABurstArrivesInOrderAndAStrangersDatagramsAmongItAreDropped) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket peer(io, loopback(0));
    boost::asio::ip::udp::socket stranger(io, loopback(0));
    auto t = TransceiverUDP::create("t", true, loopback(peer.local_endpoint().port()));
    t->asyncConnect([](const boost::system::error_code&) {});
    ASSERT_TRUE(eventually([&] { return t->localPort() != 0; }));
    const auto to = loopback(t->localPort());
    constexpr uint32_t count = 200;
    constexpr uint32_t bufferSize = 64;
    constexpr uint32_t longOne = 77;
    for (uint32_t i = 0; i < count; ++i) {
        Bytes datagram(i == longOne ? 100 : 4, 0xee);
        std::memcpy(datagram.data(), &i, 4);
        peer.send_to(boost::asio::buffer(datagram), to);
        if (i % 10 == 5) {
            const uint32_t foreign = 0xffffffff;
            stranger.send_to(boost::asio::buffer(&foreign, 4), to);
        }
    }
    test::Waiter w;
    std::vector<uint32_t> got;
    std::vector<uint32_t> sizes;
    bool askFromOutside = false;
    bool failed = false;
    uint8_t buffer[bufferSize];
    std::function<void(const boost::system::error_code&, uint32_t)> onDatagram;
    onDatagram = [&](const boost::system::error_code& ec, uint32_t n) {
        uint32_t index = 0;
        if (!ec && n >= 4) std::memcpy(&index, buffer, 4);
        bool inside = false;
        w.change([&] {
            if (ec || n < 4) {
                failed = true;
                return;
            }
            got.push_back(index);
            sizes.push_back(n);
            inside = got.size() < count && got.size() % 7 != 3;
            askFromOutside = got.size() < count && !inside;
        });
        if (inside) t->asyncRecvPacket(buffer, bufferSize, onDatagram);
    };
    t->asyncRecvPacket(buffer, bufferSize, onDatagram);
    for (;;) {
        ASSERT_TRUE(w.waitFor([&] { return failed || askFromOutside || got.size() == count; }))
            << got.size() << " datagrams arrived";
        ASSERT_FALSE(failed);
        if (got.size() == count) break;
        {
            std::lock_guard<std::mutex> lock(w.mutex());
            askFromOutside = false;
        }
        t->asyncRecvPacket(buffer, bufferSize, onDatagram);
    }
    std::lock_guard<std::mutex> lock(w.mutex());
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(i, got[i]);
        EXPECT_EQ(i == longOne ? bufferSize : 4u, sizes[i]) << i;
    }
    t->trClose();
}

// Receives datagrams on `t` until `expected` have arrived, each next receive asked for from
// within the handler (so that a burst waiting in the socket is staged); the sizes in arrival
// order, and the most staging memory the transceiver held while handing them on.
struct Received {
    std::vector<uint32_t> sizes;
    // The first byte of each, in arrival order.
    std::vector<uint8_t> marks;
    std::size_t mostStaged = 0;
};
Received receiveBurst(const std::shared_ptr<TransceiverUDP>& t, std::size_t expected) {
    test::Waiter w;
    Received r;
    std::vector<uint8_t> buffer(65536);
    bool failed = false;
    std::function<void(const boost::system::error_code&, uint32_t)> onDatagram;
    onDatagram = [&](const boost::system::error_code& ec, uint32_t n) {
        const std::size_t staged = t->stagingBytes();
        bool more = false;
        w.change([&] {
            if (ec) {
                failed = true;
                return;
            }
            r.sizes.push_back(n);
            r.marks.push_back(n > 0 ? buffer[0] : 0);
            r.mostStaged = std::max(r.mostStaged, staged);
            more = r.sizes.size() < expected;
        });
        if (more) t->asyncRecvPacket(buffer.data(), static_cast<uint32_t>(buffer.size()), onDatagram);
    };
    t->asyncRecvPacket(buffer.data(), static_cast<uint32_t>(buffer.size()), onDatagram);
    const bool arrived = w.waitFor([&] { return failed || r.sizes.size() >= expected; });
    std::lock_guard<std::mutex> lock(w.mutex());
    EXPECT_TRUE(arrived) << r.sizes.size() << " of " << expected << " datagrams arrived";
    EXPECT_FALSE(failed);
    // A receive still asked for would outlive the buffer: the transceiver is done with.
    if (!arrived) t->trClose();
    return r;
}

// The datagrams of a burst are staged in slots sized to the path's datagrams (not to the 64 KiB a
// receive takes), from memory held only while the burst is handed on; a datagram longer than the
// path carried before makes the slots grow, and none is ever handed on cut.
TEST(TransceiverUdp, StagingIsSizedToThePathAndHeldOnlyDuringABurst) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket peer(io, loopback(0));
    auto t = TransceiverUDP::create("t", true, loopback(peer.local_endpoint().port()));
    // Slots sized to the path's datagrams are the staging of a socket whose receives the system
    // does not coalesce (a coalesced run needs a slot of its own largest size, below).
    t->setOffloads(true, false);
    t->asyncConnect([](const boost::system::error_code&) {});
    ASSERT_TRUE(eventually([&] { return t->localPort() != 0; }));
    const auto to = loopback(t->localPort());
    const auto send = [&](const std::vector<std::size_t>& sizes) {
        for (std::size_t size : sizes) peer.send_to(boost::asio::buffer(Bytes(size, 0x5a)), to);
    };
    EXPECT_EQ(0u, t->stagingBytes());

    // Stream segments: staged in slots of the usual size, and the memory goes back after the burst.
    const std::vector<std::size_t> segments(100, 1400);
    send(segments);
    Received a = receiveBurst(t, segments.size());
    ASSERT_EQ(segments.size(), a.sizes.size());
    for (uint32_t n : a.sizes) EXPECT_EQ(1400u, n);
    EXPECT_GT(a.mostStaged, 0u) << "the burst was not staged";
    EXPECT_LE(a.mostStaged, TransceiverUDP::stageSlots * TransceiverUDP::stageSlotMinimum);
    EXPECT_EQ(0u, t->stagingBytes());

    // Longer datagrams: the first of a turn arrives whole and the slots grow to its like.
    send(std::vector<std::size_t>(5, 9000));
    Received b = receiveBurst(t, 5);
    ASSERT_EQ(5u, b.sizes.size());
    for (uint32_t n : b.sizes) EXPECT_EQ(9000u, n);
    EXPECT_EQ(0u, t->stagingBytes());

    // Longer still, staged behind a short one: lost (as a datagram may be) rather than handed on
    // cut, and what follows it arrives; from then on its like arrives whole, staged or not.
    send({4, 30000, 4});
    Received c = receiveBurst(t, 2);
    EXPECT_EQ((std::vector<uint32_t>{4, 4}), c.sizes);
    send({30000, 30000, 30000});
    Received d = receiveBurst(t, 3);
    EXPECT_EQ((std::vector<uint32_t>{30000, 30000, 30000}), d.sizes);
    EXPECT_EQ(0u, t->stagingBytes());
    t->trClose();
}

// Datagrams of `sizes` bytes from `from` to `to` as one message the system cuts into them
// (UDP_SEGMENT with the first one's size), the i-th of them filled with `mark + i`.
void sendSegmented(boost::asio::ip::udp::socket& from, const UdpEndpoint& to, const std::vector<std::size_t>& sizes,
                   uint8_t mark) {
    std::vector<Bytes> datagrams;
    std::vector<iovec> parts;
    for (std::size_t i = 0; i < sizes.size(); ++i) datagrams.emplace_back(sizes[i], static_cast<uint8_t>(mark + i));
    for (Bytes& d : datagrams) parts.push_back(iovec{d.data(), d.size()});
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr message{};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = static_cast<uint16_t>(sizes[0]);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    ASSERT_EQ(static_cast<ssize_t>(std::accumulate(sizes.begin(), sizes.end(), std::size_t(0))),
              ::sendmsg(from.native_handle(), &message, 0))
        << std::strerror(errno);
}

// Runs the system hands over coalesced (several datagrams of one sender as one receive, each of
// the run's first size but the last) are split into their datagrams, in order, each whole, with
// a last shorter one, a run of equal ones, single datagrams among them and a receive that cuts.
TEST(TransceiverUdp, CoalescedRunsAreSplitIntoTheirDatagramsInOrder) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket peer(io, loopback(0));
    const std::vector<std::vector<std::size_t>> runs = {
        {1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 600},
        {300, 300, 300, 300, 300, 100},
        {1000},
        {1400, 1400, 1400},
        {9000, 9000, 9000, 9000, 9000, 9000, 9000, 1},
    };
    std::vector<uint32_t> sizes;
    for (const auto& run : runs) sizes.insert(sizes.end(), run.begin(), run.end());

    // The system does coalesce such runs on this path for a socket that takes them: what the
    // transceiver is given to split.
    {
        boost::asio::ip::udp::socket probe(io, loopback(0));
        const int on = 1;
        ASSERT_EQ(0, ::setsockopt(probe.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on));
        sendSegmented(peer, probe.local_endpoint(), runs[0], 0);
        std::vector<uint8_t> whole(65536);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        iovec part{whole.data(), whole.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ASSERT_EQ(14600, ::recvmsg(probe.native_handle(), &message, 0));
        const cmsghdr* c = CMSG_FIRSTHDR(&message);
        ASSERT_NE(nullptr, c);
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
        EXPECT_EQ(1400, segment);
    }

    auto t = TransceiverUDP::create("t", true, loopback(peer.local_endpoint().port()));
    t->asyncConnect([](const boost::system::error_code&) {});
    ASSERT_TRUE(eventually([&] { return t->localPort() != 0; }));
    ASSERT_TRUE(t->coalescesReceives());
    const auto to = loopback(t->localPort());
    uint8_t mark = 0;
    for (const auto& run : runs) {
        sendSegmented(peer, to, run, mark);
        mark = static_cast<uint8_t>(mark + run.size());
    }
    Received r = receiveBurst(t, sizes.size());
    EXPECT_EQ(sizes, r.sizes);
    ASSERT_EQ(sizes.size(), r.marks.size());
    for (std::size_t i = 0; i < r.marks.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(i), r.marks[i]) << i;
    EXPECT_LE(r.mostStaged, TransceiverUDP::coalescedSlots * TransceiverUDP::coalescedSlot);
    EXPECT_EQ(0u, t->stagingBytes());

    // A receive shorter than the datagrams cuts each of them, as a single receive does.
    sendSegmented(peer, to, runs[0], 0);
    test::Waiter w;
    std::vector<std::pair<uint32_t, uint8_t>> cut;
    uint8_t small[100];
    std::function<void(const boost::system::error_code&, uint32_t)> onDatagram;
    onDatagram = [&](const boost::system::error_code& ec, uint32_t n) {
        bool more = false;
        w.change([&] {
            cut.emplace_back(ec ? 0 : n, small[0]);
            more = !ec && cut.size() < runs[0].size();
        });
        if (more) t->asyncRecvPacket(small, sizeof small, onDatagram);
    };
    t->asyncRecvPacket(small, sizeof small, onDatagram);
    ASSERT_TRUE(w.waitFor([&] { return cut.size() == runs[0].size(); }));
    std::lock_guard<std::mutex> lock(w.mutex());
    for (std::size_t i = 0; i < cut.size(); ++i) {
        EXPECT_EQ(100u, cut[i].first) << i;
        EXPECT_EQ(i, cut[i].second) << i;
    }
}

// A burst to one peer, in a send batch: the peer (a plain socket, which takes no coalesced
// runs) gets every datagram whole and in order, whether the system segments the transceiver's
// sends or each datagram goes on its own; segmented, the burst takes fewer system calls (one
// message per run of equal datagrams, several runs per call).
// A plain socket that takes a whole burst (non-blocking, a receive buffer of 4 MiB), for the
// sends under test to reach.
struct PlainPeer {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket{io, loopback(0)};
    PlainPeer() {
        socket.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
        socket.non_blocking(true);
    }
    uint16_t port() const { return socket.local_endpoint().port(); }
    // Every datagram of `sent` arrives, whole and in order.
    void expectArrivedInOrder(const std::vector<Bytes>& sent) {
        for (std::size_t i = 0; i < sent.size(); ++i) {
            Bytes got(65536);
            boost::system::error_code ec;
            std::size_t n = 0;
            ASSERT_TRUE(eventually([&] {
                n = socket.receive(boost::asio::buffer(got), 0, ec);
                return !ec;
            })) << "datagram " << i << " of " << sent.size() << " lost";
            got.resize(n);
            ASSERT_EQ(sent[i], got) << i;
        }
    }
};

// Datagrams sealed with the client's key, each recorded as it goes on the wire.
struct Sealed {
    test::CryptoPair keys;
    uint16_t used = 0;
    std::vector<Bytes> sent;
    std::shared_ptr<Packet> operator()(const Bytes& data) {
        auto p = keys.client->encryptPacket(data.data(), static_cast<uint16_t>(data.size()), 0, {}, nullptr, 0, used);
        sent.push_back(test::wire(p));
        return p;
    }
};

struct OffloadCase {
    const char* name;
    bool segment;
    uint64_t mostCalls;
    uint64_t fewestCalls;
};
class TransceiverUdpBurst : public ::testing::TestWithParam<OffloadCase> {};

TEST_P(TransceiverUdpBurst, ReachesAPlainPeerWholeAndInOrder) {
    PlainPeer receiver;
    auto t = TransceiverUDP::create("t", true, loopback(receiver.port()));
    t->setOffloads(GetParam().segment, true);
    ASSERT_TRUE(connectedAndReady(t));
    ASSERT_EQ(GetParam().segment, t->segmentsSends());
    // Stream-sized packets with a shorter one ending a run, small ones among them: 128 in all.
    std::vector<std::size_t> payloads(100, 1400);
    payloads[40] = 700;
    for (std::size_t i = 0; i < 6; ++i) payloads.push_back(10);
    payloads.resize(128, 1400);
    Sealed seal;
    const uint64_t before = t->sendCalls();
    {
        SendBatch batch;
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            ASSERT_EQ(0, t->trSendPacket(seal(Bytes(payloads[i], static_cast<uint8_t>(i)))));
        }
    }
    const uint64_t calls = t->sendCalls() - before;
    EXPECT_LE(calls, GetParam().mostCalls);
    EXPECT_GE(calls, GetParam().fewestCalls);
    receiver.expectArrivedInOrder(seal.sent);
    t->trClose();
}

INSTANTIATE_TEST_SUITE_P(Offloads, TransceiverUdpBurst,
                         ::testing::Values(OffloadCase{"segmented", true, 1, 1},
                                           OffloadCase{"datagramByDatagram", false, 2, 2}),
                         [](const ::testing::TestParamInfo<OffloadCase>& info) { return info.param.name; });

// Datagrams other threads hand over while one thread has the sending turn (here: parked on a
// held socket) queue behind it; the holder sends them as a batch is sent, in runs, not a system
// call each, and they arrive whole and in order.
class TransceiverUdpQueued : public ::testing::TestWithParam<OffloadCase> {};

TEST_P(TransceiverUdpQueued, LeaveInRunsBehindTheTurnWholeAndInOrder) {
    PlainPeer receiver;
    auto t = TransceiverUDP::create("t", true, loopback(receiver.port()));
    t->setOffloads(GetParam().segment, true);
    ASSERT_TRUE(connectedAndReady(t));
    Sealed seal;
    t->holdSocket(true);
    const uint64_t before = t->sendCalls();
    for (uint8_t i = 0; i < 40; ++i) ASSERT_EQ(0, t->trSendPacket(seal(Bytes(i == 39 ? 300 : 1400, i))));
    EXPECT_EQ(40u, t->inFlight());
    t->holdSocket(false);
    ASSERT_TRUE(eventually([&] { return t->inFlight() == 0; }));
    const uint64_t calls = t->sendCalls() - before;
    EXPECT_LE(calls, GetParam().mostCalls);
    EXPECT_GE(calls, GetParam().fewestCalls);
    receiver.expectArrivedInOrder(seal.sent);
    t->trClose();
}

INSTANTIATE_TEST_SUITE_P(Offloads, TransceiverUdpQueued,
                         ::testing::Values(OffloadCase{"segmented", true, 1, 1},
                                           OffloadCase{"datagramByDatagram", false, 1, 1}),
                         [](const ::testing::TestParamInfo<OffloadCase>& info) { return info.param.name; });

// Where the system refuses to segment for a socket (here: a socket without checksums), the
// datagrams go one by one instead, all of them, and the socket remembers it; also when the
// refused message comes after others in one call, where the system reports nothing but how many
// messages went (the refusal's error is lost, not left pending on the socket).
struct RefusalCase {
    const char* name;
    // A short datagram first: a message of its own, which the system takes before it refuses the
    // segmented run behind it.
    bool singleFirst;
    // System calls of the refused round: the refused call(s) and the one that sent the rest.
    uint64_t refusedRoundCalls;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class SegmentRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SegmentRefusal, TheDatagramsGoOneByOneFromThenAndTheSocketStillReceives) {
    PlainPeer receiver;
    udp::socket s(receiver.io);
    boost::system::error_code ec;
    s.open_ipv4(ec);
    ASSERT_FALSE(ec);
    s.bind_port(0, ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(s.segmentSends(true));
    s.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_NO_CHECK>(true), ec);
    ASSERT_FALSE(ec);
    std::vector<Bytes> datagrams;
    if (GetParam().singleFirst) datagrams.emplace_back(10, 0xaa);
    for (uint8_t i = 0; i < 20; ++i) datagrams.emplace_back(i == 19 ? 200 : 500, i);
    std::vector<boost::asio::const_buffer> buffers;
    for (const Bytes& d : datagrams) buffers.emplace_back(d.data(), d.size());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const uint64_t before = s.sendCalls();
        EXPECT_EQ(datagrams.size(), s.send_many_now(buffers.data(), buffers.size(), receiver.socket.local_endpoint(), ec));
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_FALSE(s.segmentsSends());
        // Once refused, one call sends them all.
        EXPECT_EQ(round == 0 ? GetParam().refusedRoundCalls : 1u, s.sendCalls() - before);
        receiver.expectArrivedInOrder(datagrams);
    }
    // Nothing of the refusal is left on the socket for its receive path: the next receive gets
    // the next datagram.
    boost::asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> pending;
    s.get_option(pending, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(0, pending.value()) << std::strerror(pending.value());
    const auto local = s.local_endpoint(ec);
    ASSERT_FALSE(ec);
    receiver.socket.send_to(boost::asio::buffer(Bytes{1, 2, 3, 4}), loopback(local.port()));
    uint8_t got[16];
    UdpEndpoint from;
    std::size_t n = 0;
    boost::system::error_code received;
    ASSERT_TRUE(eventually([&] {
        n = s.receive_from_now(got, sizeof got, from, received);
        return received != boost::asio::error::would_block;
    }));
    EXPECT_FALSE(received) << received.message();
    EXPECT_EQ(4u, n);
    s.close(ec);
}

INSTANTIATE_TEST_SUITE_P(Where, SegmentRefusal,
                         ::testing::Values(RefusalCase{"atTheCallsFirstMessage", false, 2},
                                           RefusalCase{"afterADatagramOfTheSameCall", true, 3}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A socket whose sends carry no checksums: the system refuses to segment them.
class NoChecksumOpener : public udp::SocketOpener {
public:
    void open(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp& protocol,
              boost::system::error_code& ec) override {
        socket.open(protocol, ec);
        if (!ec) socket.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_NO_CHECK>(true), ec);
    }
};

// Once the system has refused to segment the transceiver's sends, a batch holds only what one
// unsegmented call takes: it leaves at that count, before the batch ends, in one call.
TEST(TransceiverUdp, ABatchAfterTheSystemRefusedSegmentingLeavesAtOneCallsWorth) {
    PlainPeer receiver;
    auto t = TransceiverUDP::create("t", true, loopback(receiver.port()),
                                    std::make_shared<NoChecksumOpener>());
    t->setOffloads(true, false);
    ASSERT_TRUE(connectedAndReady(t));
    ASSERT_TRUE(t->segmentsSends());
    Sealed seal;
    const auto packet = [&](std::size_t i) { return seal(Bytes(1400, static_cast<uint8_t>(i))); };
    {
        // A run the system refuses: the transceiver's socket falls back.
        SendBatch batch;
        for (std::size_t i = 0; i < 2; ++i) ASSERT_EQ(0, t->trSendPacket(packet(i)));
    }
    ASSERT_FALSE(t->segmentsSends());
    constexpr std::size_t oneCall = 64;
    {
        SendBatch batch;
        const uint64_t before = t->sendCalls();
        for (std::size_t i = 0; i < oneCall; ++i) ASSERT_EQ(0, t->trSendPacket(packet(2 + i)));
        EXPECT_EQ(1u, t->sendCalls() - before) << "the batch still held its datagrams";
    }
    receiver.expectArrivedInOrder(seal.sent);
    t->trClose();
}

// The system refuses a socket.
class RefusingOpener : public udp::SocketOpener {
public:
    void open(boost::asio::ip::udp::socket&, const boost::asio::ip::udp&, boost::system::error_code& ec) override {
        ec = boost::system::errc::make_error_code(boost::system::errc::too_many_files_open);
    }
};

TEST(TransceiverUdp, ASocketThatFailedToOpenCompletesTheConnectWithConnectFailed) {
    test::ScopedCapture log;
    auto t = TransceiverUDP::create("t", true, loopback(9), std::make_shared<RefusingOpener>());
    EXPECT_TRUE(t->isClosedConn());
    test::Waiter w;
    int code = -1;
    t->asyncConnect([&](const boost::system::error_code& ec) { w.change([&] { code = ec.value(); }); });
    ASSERT_TRUE(w.waitFor([&] { return code != -1; }));
    EXPECT_EQ(err_connect_failed, code);
    EXPECT_TRUE(eventually([&] { return log->contains("Failed to open udp socket."); }));
}

// ---- the adopted-socket form: the rendezvous punches the path first

struct RendezvousCase {
    const char* name;
    bool deviceAnswers;
    int error;     // the connect's verdict
    int connType;
};

class TransceiverUdpRendezvous : public ::testing::TestWithParam<RendezvousCase> {};

TEST_P(TransceiverUdpRendezvous, ConnectsThroughTheRendezvousOrFailsWithItsStatistics) {
    const RendezvousCase c = GetParam();
    const uint32_t tsiSP = 0x5151;
    test::RendezvousDevice device(tsiSP);
    if (c.deviceAnswers) device.answerProbes(UdpEndpoint(boost::asio::ip::address_v4::any(), 0));
    auto socket = std::make_shared<udp::socket>(TelvoIoServiceSingleton::instancePtr());
    boost::system::error_code ec;
    socket->open_ipv4(ec);
    socket->bind_port(0, ec);
    const UdpEndpoint me = loopback(socket->local_endpoint(ec).port());
    const UdpEndpoint unset(boost::asio::ip::address_v4::any(), 0);
    auto t = TransceiverUDP::createOnSocket("rv", socket, tsiSP, true, IPXdata(me, me, 0),
                                           IPXdata(unset, device.endpoint(), 0));
    ASSERT_TRUE(t);
    EXPECT_EQ(4, t->connType());
    test::ScopedCapture log;
    test::Waiter w;
    int verdict = -1;
    t->asyncConnect([&](const boost::system::error_code& e) { w.change([&] { verdict = e.value(); }); });
    if (!c.deviceAnswers) {
        // Closing while the rendezvous runs cancels it.
        t->trClose();
    }
    ASSERT_TRUE(w.waitFor([&] { return verdict != -1; }, ms(10000)));
    EXPECT_EQ(c.error, verdict);
    EXPECT_TRUE(t->rendezvousStats());
    if (c.error == 0) {
        EXPECT_EQ(device.endpoint(), t->peer());
        EXPECT_TRUE(eventually([&] { return log->contains("rv Rendezvous succeded with peer "); }));
    } else {
        EXPECT_TRUE(t->isClosedConn());
        EXPECT_TRUE(eventually([&] { return log->contains("rv Rendezvous failed, statistics Rendezvous stats."); }));
    }
    t->trClose();
}

INSTANTIATE_TEST_SUITE_P(Cases, TransceiverUdpRendezvous,
                         ::testing::Values(RendezvousCase{"device_answers", true, 0, 4},
                                           RendezvousCase{"closed_during_rendezvous", false,
                                                          err_rendezvous_connect_failed, 4}),
                         [](const ::testing::TestParamInfo<RendezvousCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace telvo
