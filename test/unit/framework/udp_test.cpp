// The dual-stack UDP socket and the UDP channel on real loopback sockets.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/shared_array.hpp>
#include <json/value.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "framework/telvo_udp_socket.h"
#include "framework/udpchannel.h"
#include "framework/udpmessage.h"
#include "framework_support.h"
#include "support/log_capture.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::test {
namespace {

namespace ip = boost::asio::ip;
using udp = ip::udp;

// The initialiser is there for its side effect: the environment is registered during static
// initialisation, before the tests run. GoogleTest takes ownership of the pointer, so nothing here
// may delete it.
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment({"maxAutomataIdleTime=30000"}));

// A plain blocking IPv4 socket on 127.0.0.1 playing the remote peer.
class Peer {
public:
    // Port 0 lets the kernel choose a free port, which endpoint() reports afterwards, so no fixed
    // port has to be free on the host. The socket is bound once construction ends, so datagrams
    // sent before receive() is called wait in its buffer.
    Peer() : socket_(io_, udp::endpoint(ip::address_v4::loopback(), 0)) {
        socket_.non_blocking(false);
        struct timeval limit = {10, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    void send(const std::vector<uint8_t>& bytes, const udp::endpoint& to) { socket_.send_to(boost::asio::buffer(bytes), to); }
    // Empty after the receive time-out.
    std::vector<uint8_t> receive(udp::endpoint* from = nullptr) {
        // 70000 bytes exceed the largest UDP payload (65507 over IPv4), so a datagram is not cut
        // short. The vector shrinks to the received length below, which lets tests compare it
        // directly with what was sent.
        std::vector<uint8_t> buffer(70000);
        udp::endpoint sender;
        boost::system::error_code ec;
        const size_t n = socket_.receive_from(boost::asio::buffer(buffer), sender, 0, ec);
        if (ec) return {};
        // The caller's endpoint is written after the error check, so a failed receive leaves it as
        // it was.
        if (from) *from = sender;
        buffer.resize(n);
        return buffer;
    }

private:
    // Declared before the socket, which is constructed from it and must be destroyed first.
    boost::asio::io_context io_;
    udp::socket socket_;
};

udp::endpoint loopbackV4(uint16_t port) { return udp::endpoint(ip::address_v4::loopback(), port); }

// Carries a handler's result from the io thread to the test thread through a promise. Tests that
// don't care about the thread pass {}, the id that stands for no thread.
struct Completion {
    boost::system::error_code error;
    size_t bytes = 0;
    std::thread::id thread;
};

// Runs a socket on its own started io service. The service is declared first because the socket's
// constructor takes it. Handlers in these tests capture locals by reference, so a test has to wait
// for its completions before it returns.
class UdpSocketTest : public ::testing::Test {
protected:
    UdpSocketTest() : service(TelvoIoService::createStarted("udptest", 1)), socket(service) {}
    ~UdpSocketTest() override { service->shutdown(); }

    std::shared_ptr<TelvoIoService> service;
    telvo::udp::socket socket;
};

// Follows one datagram in each direction between the dual-stack socket and a plain IPv4 peer. The
// ports are compared both ways, which shows that the reply leaves from the same bound port that
// received the request.
TEST_F(UdpSocketTest, DualStackSocketTalksToAnIPv4Peer) {
    boost::system::error_code ec;
    ASSERT_FALSE(socket.open(ec)) << ec.message();
    EXPECT_EQ(socket.family(), AF_INET6);
    ASSERT_FALSE(socket.bind_port(0, ec));
    const udp::endpoint local = socket.local_endpoint(ec);
    ASSERT_FALSE(ec);
    ASSERT_NE(local.port(), 0);

    Peer peer;
    std::vector<uint8_t> received(100);
    udp::endpoint sender;
    std::promise<Completion> got;
    // The buffer and the sender endpoint are filled when the operation completes, not when this
    // call returns. Both must stay alive and unread until the future is ready.
    socket.async_receive_from(boost::asio::buffer(received), sender,
                              [&](const boost::system::error_code& e, size_t n) { got.set_value({e, n, {}}); });
    peer.send({1, 2, 3}, loopbackV4(local.port()));
    const Completion rc = got.get_future().get();
    ASSERT_FALSE(rc.error);
    EXPECT_EQ(rc.bytes, 3u);
    // An IPv6 socket that accepts IPv4 reports such a sender in mapped form, here
    // ::ffff:127.0.0.1. Code that needs the plain IPv4 address has to convert it.
    EXPECT_TRUE(sender.address().is_v6() && sender.address().to_v6().is_v4_mapped());
    EXPECT_EQ(sender.port(), peer.endpoint().port());

    // An IPv4 destination is reached through its mapped form.
    std::vector<uint8_t> reply = {9, 8};
    std::promise<Completion> sent;
    socket.async_send_to(boost::asio::buffer(reply), peer.endpoint(),
                         [&](const boost::system::error_code& e, size_t n) { sent.set_value({e, n, {}}); });
    EXPECT_FALSE(sent.get_future().get().error);
    udp::endpoint from;
    EXPECT_EQ(peer.receive(&from), reply);
    EXPECT_EQ(from.port(), local.port());
}

// Separates two outcomes of stopSendRecv(): the receive already waiting ends with
// operation_aborted, while operations started afterwards complete with err_stopped and zero bytes.
// The descriptor stays open throughout; stopping is not closing.
TEST_F(UdpSocketTest, StoppedSocketCompletesWithStoppedOnAnIoThread) {
    boost::system::error_code ec;
    ASSERT_FALSE(socket.open(ec));
    ASSERT_FALSE(socket.bind_port(0, ec));
    std::vector<uint8_t> buffer(10);
    udp::endpoint sender;
    std::promise<Completion> outstanding;
    socket.async_receive_from(boost::asio::buffer(buffer), sender, [&](const boost::system::error_code& e, size_t n) {
        outstanding.set_value({e, n, std::this_thread::get_id()});
    });
    EXPECT_FALSE(socket.stopSendRecv(ec));
    EXPECT_TRUE(socket.stopped());
    EXPECT_EQ(outstanding.get_future().get().error, boost::asio::error::operation_aborted);

    // One promise per operation, 0 for the receive and 1 for the send, because a promise can be
    // set just once and the two handlers may finish in either order.
    std::promise<Completion> later[2];
    socket.async_receive_from(boost::asio::buffer(buffer), sender, [&](const boost::system::error_code& e, size_t n) {
        later[0].set_value({e, n, std::this_thread::get_id()});
    });
    socket.async_send_to(boost::asio::buffer(buffer), loopbackV4(9), [&](const boost::system::error_code& e, size_t n) {
        later[1].set_value({e, n, std::this_thread::get_id()});
    });
    for (auto& p : later) {
        const Completion c = p.get_future().get();
        EXPECT_EQ(c.error, telvo::make_error_code(telvo::err_stopped));
        EXPECT_EQ(c.error.message(), "stopped");
        EXPECT_EQ(c.bytes, 0u);
        // A handler run inside the initiating call would report this thread's id. The check pins
        // down that even an immediate refusal is delivered through the io service, so callers are
        // not re-entered from their own call.
        EXPECT_NE(c.thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(socket.is_open());
}

// Each call must report bad_descriptor instead of throwing. The error code is cleared between
// calls so that a stale value from the previous one cannot make the next check pass.
TEST_F(UdpSocketTest, OperationsOnASocketThatWasNeverOpened) {
    boost::system::error_code ec;
    EXPECT_EQ(socket.cancel(ec), boost::asio::error::bad_descriptor);
    ec.clear();
    EXPECT_EQ(socket.bind_port(0, ec), boost::asio::error::bad_descriptor);
    ec.clear();
    const udp::endpoint local = socket.local_endpoint(ec);
    EXPECT_EQ(ec, boost::asio::error::bad_descriptor);
    EXPECT_EQ(local, udp::endpoint(udp::v4(), 0));
    ec.clear();
    EXPECT_EQ(socket.stopSendRecv(ec), boost::asio::error::bad_descriptor);
    EXPECT_FALSE(socket.is_open());
}

// Keeps the descriptor that open() made, to look at its flags.
class DescriptorOpener : public telvo::udp::SocketOpener {
public:
    // The descriptor is noted after the real open succeeded and stays -1 otherwise. It is a
    // borrowed number: the socket still owns and closes it.
    void open(udp::socket& s, const udp& protocol, boost::system::error_code& ec) override {
        SocketOpener::open(s, protocol, ec);
        if (!ec) fd = s.native_handle();
    }
    int fd = -1;
};

// The first sends of a new socket come from several threads at once; a socket that only turned
// non-blocking on its first send would write that change from all of them (the thread-sanitizer
// build sees the race).
TEST_F(UdpSocketTest, SocketIsNonBlockingFromItsOpenAndTakesConcurrentFirstSends) {
    auto opener = std::make_shared<DescriptorOpener>();
    socket.setOpener(opener);
    boost::system::error_code ec;
    ASSERT_FALSE(socket.open(ec)) << ec.message();
    ASSERT_GE(opener->fd, 0);
    // The flag is read from the kernel before the first send, so a socket that turned non-blocking
    // later, during a send, would fail here even without the thread sanitizer.
    EXPECT_NE(::fcntl(opener->fd, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_FALSE(socket.bind_port(0, ec));

    Peer peer;
    constexpr int kSenders = 3;
    // The start gate: the threads block on the shared future until the promise is set, which
    // brings their first sends close together instead of spreading them over the thread creation.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::promise<Completion> sent[kSenders];
    std::vector<std::thread> senders;
    const std::vector<uint8_t> byte = {7};
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&, i] {
            start.wait();
            socket.async_send_to(boost::asio::buffer(byte), peer.endpoint(),
                                 [&, i](const boost::system::error_code& e, size_t n) { sent[i].set_value({e, n, {}}); });
        });
    }
    go.set_value();
    // A joined thread has started its send but need not have seen it complete. The futures are
    // therefore awaited as well, before the promises and the payload go out of scope.
    for (auto& t : senders) t.join();
    for (auto& p : sent) EXPECT_FALSE(p.get_future().get().error);
    // The payloads are identical, so the arrival order of the three datagrams doesn't matter;
    // three successful receives show that none was lost.
    for (int i = 0; i < kSenders; ++i) EXPECT_EQ(peer.receive(), byte);
}

// Fails the chosen system calls of open(); counts IPv6 opens to tell the first from the second.
class FailingOpener : public telvo::udp::SocketOpener {
public:
    bool failV6First = false, failV6Second = false, failV6Only = false, failV4 = false;
    void open(udp::socket& s, const udp& protocol, boost::system::error_code& ec) override {
        const bool v6 = protocol == udp::v6();
        // The counter advances for IPv6 opens alone. The first one obeys failV6First and later
        // ones failV6Second; with failV6First off and failV6Second on, the first open succeeds and
        // the retry fails.
        const bool fail = v6 ? (++v6Opens == 1 ? failV6First : failV6Second) : failV4;
        // Returning before the base call leaves the system socket unopened, as a real failure of
        // the open would.
        if (fail) {
            ec = boost::asio::error::address_family_not_supported;
            return;
        }
        SocketOpener::open(s, protocol, ec);
    }
    // Fails after an IPv6 open has already succeeded, so the code under test holds an open IPv6
    // socket when it has to choose its fallback.
    void disableV6Only(udp::socket& s, boost::system::error_code& ec) override {
        if (failV6Only) {
            ec = boost::asio::error::operation_not_supported;
            return;
        }
        SocketOpener::disableV6Only(s, ec);
    }

private:
    int v6Opens = 0;
};

// One row of the fallback table: which steps fail, then what must come of it. The rows are filled
// by position, and failV6Only and failV4 come before failV6Second here, unlike in FailingOpener,
// so reordering the fields silently changes the cases.
struct OpenCase {
    const char* name;
    bool failV6First, failV6Only, failV4, failV6Second;
    bool opens;
    int family;
    bool reachesIPv4;
    const char* line;
};

class OpenFallbackTest : public UdpSocketTest, public ::testing::WithParamInterface<OpenCase> {};

// Applies one row to the opener, opens the socket and checks the log line, the result and the
// family. If IPv4 should be reachable, it also sends a real datagram, which a wrong fallback could
// not deliver.
TEST_P(OpenFallbackTest, FallsBackAsTheHostAllows) {
    const OpenCase& c = GetParam();
    auto opener = std::make_shared<FailingOpener>();
    opener->failV6First = c.failV6First;
    opener->failV6Only = c.failV6Only;
    opener->failV4 = c.failV4;
    opener->failV6Second = c.failV6Second;
    socket.setOpener(opener);
    // The mask is widened to trace before the capture so that the expected line is logged whatever
    // its level; both are undone at the end of the scope.
    ScopedMask mask(Log::MESSAGE, LogMask::trace);
    ScopedCapture log;
    boost::system::error_code ec;
    socket.open(ec);
    EXPECT_TRUE(log->contains(c.line)) << c.line;
    EXPECT_EQ(!ec, c.opens);
    EXPECT_EQ(socket.is_open(), c.opens);
    // A row that ends without a socket is complete here. Its log line and closed state have been
    // checked, and the steps below need an open socket.
    if (!c.opens) return;
    EXPECT_EQ(socket.family(), c.family);
    ASSERT_FALSE(socket.bind_port(0, ec));
    const uint16_t port = socket.local_endpoint(ec).port();
    if (!c.reachesIPv4) return;
    Peer peer;
    std::vector<uint8_t> bytes = {7};
    std::promise<boost::system::error_code> sent;
    socket.async_send_to(boost::asio::buffer(bytes), peer.endpoint(),
                         [&](const boost::system::error_code& e, size_t) { sent.set_value(e); });
    EXPECT_FALSE(sent.get_future().get());
    udp::endpoint from;
    EXPECT_EQ(peer.receive(&from), bytes);
    EXPECT_EQ(from.port(), port);
}

// Two rows traced: in "noDualStack" the IPv6 open works, clearing V6ONLY fails and the IPv4 open
// succeeds, giving AF_INET. In "v6Only" the IPv4 open fails too, so IPv6 is opened a second time
// and kept without IPv4. The name becomes the test's suffix and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Open, OpenFallbackTest,
    ::testing::Values(
        OpenCase{"dual", false, false, false, false, true, AF_INET6, true,
                 "Ipv6 socket with V6ONLY option disabled is opened."},
        OpenCase{"noIPv6", true, false, false, false, true, AF_INET, true,
                 "Ipv4 socket is opened since IPv6 socket could not be opened"},
        OpenCase{"noDualStack", false, true, false, false, true, AF_INET, true,
                 "Ipv4 socket is opened since V6ONLY could not be disabled on ipv6 socket."},
        OpenCase{"v6Only", false, true, true, false, true, AF_INET6, false,
                 "IPv6 socket is opened without support for IPv4"},
        OpenCase{"nothingAtAll", true, false, true, false, false, 0, false, "Cannot open either ipv6 nor ipv4 socket."},
        OpenCase{"v6GoneOnRetry", false, true, true, true, false, 0, false, "Cannot open IPv6 socket no socket opened."}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// Records what the channel hands it; datagrams starting with 0xFF make no message.
class RecordingFactory : public NetworkMessageFactory {
public:
    explicit RecordingFactory(AutomataId target) : target_(target) {}
    boost::shared_ptr<Message> createMessage(const uint8_t* bytes, size_t length, Endpoint endpoint) override {
        {
            // The mutex is not recursive, so the hook must not call waitFor() or seen(). If the
            // hook throws, the guard releases the mutex and the datagram stays recorded although
            // no message is made.
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.emplace_back(std::vector<uint8_t>(bytes, bytes + length), endpoint);
            cond_.notify_all();
            // Under the lock: what the hook did is seen by whoever waited for the datagram.
            if (onMessage) onMessage();
        }
        // The length is tested first because an empty datagram has no first byte to read.
        if (length > 0 && bytes[0] == 0xFF) return boost::shared_ptr<Message>();
        return testMessage(target_, static_cast<int>(length));
    }
    // The n-th datagram seen (from 1), within the deadline.
    bool waitFor(size_t n) {
        // Counts from the start of the factory's life and consumes nothing: waitFor(2) also holds
        // when both datagrams came before the call. It returns false if the deadline passes first.
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, kDeadline, [&] { return seen_.size() >= n; });
    }
    // Indexed from 0, unlike waitFor(), so the datagram awaited with waitFor(1) is seen(0). It
    // returns a copy, usable after the lock is gone; an index out of range throws.
    std::pair<std::vector<uint8_t>, Endpoint> seen(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.at(i);
    }
    // Called on the channel's io thread for every datagram; set before the channel runs.
    std::function<void()> onMessage;

private:
    AutomataId target_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::pair<std::vector<uint8_t>, Endpoint>> seen_;
};

// Builds a channel on a running list but does not initialise it, so a test can first install an
// opener, a port or a hook. The factory addresses its messages to the same id the list was made
// with.
class UdpChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        factory = std::make_shared<RecordingFactory>(AutomataId('u', 1, 0));
        channel.reset(new UDPChannel(running.list, factory));
    }
    void TearDown() override {
        // A test that hands over the channel's last reference leaves this pointer null. Otherwise
        // stop() and close() run here even if the test already called them, or if the channel was
        // never initialised.
        if (!channel) return;
        channel->stop();
        channel->close();
    }
    // A fatal assertion in this helper returns from the helper alone; the calling test goes on,
    // with port possibly still 0.
    void start() {
        int reason = -1;
        ASSERT_TRUE(channel->initialise(reason));
        EXPECT_EQ(reason, 0);
        ASSERT_TRUE(channel->run());
        port = channel->localEndpoint().port();
        ASSERT_NE(port, 0);
    }

    RunningList running{"udp", AutomataId('u', 1, 0)};
    // An alias into running, which must therefore be declared above it.
    boost::shared_ptr<RecordingAutomata>& target = running.target;
    std::shared_ptr<RecordingFactory> factory;
    boost::shared_ptr<UDPChannel> channel;
    uint16_t port = 0;
};

// Follows a datagram from the socket through the factory to the automata. The dual-stack socket
// sees a mapped sender, yet the endpoint handed on must be plain IPv4 and carry the channel, so
// that an answer can find its way back. The delivered number 4 is the datagram's length.
TEST_F(UdpChannelTest, IPv4SenderIsSeenAsIPv4AndBoundToTheChannel) {
    start();
    Peer peer;
    peer.send({1, 2, 3, 4}, loopbackV4(port));
    ASSERT_TRUE(factory->waitFor(1));
    const auto seen = factory->seen(0);
    EXPECT_EQ(seen.first, (std::vector<uint8_t>{1, 2, 3, 4}));
    const udp::endpoint from = seen.second.endpointUdp();
    EXPECT_TRUE(from.address().is_v4());
    EXPECT_EQ(from, peer.endpoint());
    EXPECT_EQ(seen.second.channel(), boost::shared_ptr<NetworkChannel>(channel));
    ASSERT_TRUE(target->delivered.wait());
    EXPECT_EQ(target->numbers(), std::vector<int>{4});
}

TEST_F(UdpChannelTest, LargestIPv4DatagramArrivesWhole) {
    start();
    Peer peer;
    // The IPv4 maximum: 65535 bytes less a 20-byte IP header and an 8-byte UDP header. A smaller
    // receive buffer in the channel would truncate it.
    std::vector<uint8_t> big(65507);
    // Since 7 is odd, the pattern runs through 256 different byte values before repeating, so
    // shifted or overwritten data shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    peer.send(big, loopbackV4(port));
    ASSERT_TRUE(factory->waitFor(1));
    EXPECT_EQ(factory->seen(0).first, big);
}

TEST_F(UdpChannelTest, DatagramWithoutMessageIsDroppedAndTheNextStillArrives) {
    start();
    Peer peer;
    // The enqueue line is looked for at debug level. It must appear once for two datagrams,
    // because the first one yields no message and must not reach the queue.
    ScopedMask mask(Log::MESSAGE, LogMask::debug);
    ScopedCapture log;
    peer.send({0xFF, 1}, loopbackV4(port));
    peer.send({5, 6, 7}, loopbackV4(port));
    ASSERT_TRUE(factory->waitFor(2));
    ASSERT_TRUE(target->delivered.wait());
    EXPECT_EQ(target->numbers(), std::vector<int>{3});
    EXPECT_EQ(log->count("UDPChannel: Enqueue Message: Network from Udp:127.0.0.1:"), 1u);
}

TEST_F(UdpChannelTest, SendsBytesPacketsAndMessagesToAnIPv4Peer) {
    start();
    Peer peer;
    const Endpoint to(peer.endpoint());
    EXPECT_TRUE(channel->canSendMessage(to));
    uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(channel->sendMessage(to, bytes, sizeof(bytes)));
    bytes[0] = 99;  // the channel sent its own copy
    udp::endpoint from;
    EXPECT_EQ(peer.receive(&from), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(from.port(), port);

    // The expected bytes are taken from the packet's own encoded buffer, so the test checks that
    // the channel adds and removes nothing. The reference points into the packet, which has to
    // stay alive until the comparison.
    auto packet = std::make_shared<Packet>(Header::DATA, TSI(1, 2, 0));
    ASSERT_TRUE(packet->encode());
    const OBufferOwner& encoded = *packet->getOBuffer();
    ASSERT_TRUE(channel->sendMessage(to, packet));
    EXPECT_EQ(peer.receive(), std::vector<uint8_t>(encoded.start(), encoded.start() + encoded.used()));
}

// A message that encodes itself as a fixed text, or fails to.
class TextMessage : public UDPMessage {
public:
    TextMessage(std::string text, bool fails) : UDPMessage(AutomataId(), AutomataId()), text_(std::move(text)), fails_(fails) {}
    int32_t messageBufferSize() override { return static_cast<int32_t>(text_.size()); }
    boost::shared_array<uint8_t> toBuffer() override {
        if (fails_) return boost::shared_array<uint8_t>();
        boost::shared_array<uint8_t> out(new uint8_t[text_.size()]);
        std::copy(text_.begin(), text_.end(), out.get());
        return out;
    }

private:
    std::string text_;
    bool fails_;
};

// Refusals that are known at once come back as false from sendMessage(), in contrast to errors
// that show up when a send completes. The order matters for the first check: it needs the channel
// before start() has given it a socket.
TEST_F(UdpChannelTest, MessageSendsAndRefusals) {
    const Endpoint nowhere(loopbackV4(9));
    EXPECT_FALSE(channel->sendMessage(nowhere, reinterpret_cast<const uint8_t*>("x"), 1)) << "no socket yet";
    start();
    Peer peer;
    const Endpoint to(peer.endpoint());
    ASSERT_TRUE(channel->sendMessage(to, boost::shared_ptr<Message>(new TextMessage("hello", false))));
    const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(peer.receive(), hello);

    ScopedCapture log;
    EXPECT_FALSE(channel->sendMessage(to, boost::shared_ptr<Message>()));
    EXPECT_TRUE(log->contains("UDPChannel: Got null message"));
    EXPECT_FALSE(channel->sendMessage(to, testMessage(AutomataId(), 1)));
    EXPECT_TRUE(log->contains("UDPChannel: Received message of wrong type (not FacadeMessage): "));
    EXPECT_FALSE(channel->sendMessage(to, boost::shared_ptr<Message>(new TextMessage("abc", true))));
    EXPECT_TRUE(log->contains("UDPChannel: Error creating buffer for UDP message - or out of memory (3 bytes) sending UDPMessage"));
}

// The answer depends on the kind of endpoint, not on whether it can be reached: the channel is not
// even started, and an unspecified IPv6 address with port 0 is still accepted. An empty or a
// websocket endpoint is refused.
TEST_F(UdpChannelTest, EndpointsItCannotSendTo) {
    EXPECT_FALSE(channel->canSendMessage(Endpoint()));
    EXPECT_FALSE(channel->canSendMessage(Endpoint(boost::weak_ptr<WebsocketConnection>(), boost::weak_ptr<NetworkChannel>())));
    EXPECT_TRUE(channel->canSendMessage(Endpoint(udp::endpoint(ip::address_v6::any(), 0))));
    EXPECT_TRUE(channel->canSendMessage(Endpoint(loopbackV4(1))));
}

TEST_F(UdpChannelTest, ClosedChannelSendsFailWithStoppedAndTheReceiveEnds) {
    start();
    ScopedMask mask(Log::MESSAGE, LogMask::trace);
    ScopedCapture log;
    channel->close();
    uint8_t byte = 1;
    // True means that the send was accepted, not that it left. The closed socket reports "stopped"
    // through the completion handler, so the log is examined after stop().
    EXPECT_TRUE(channel->sendMessage(Endpoint(loopbackV4(9)), &byte, 1));
    channel->stop();
    EXPECT_TRUE(log->contains("Failed to send UDP packet: stopped"));
    // 125 is ECANCELED on Linux, the code of the receive cancelled by close(). The count below
    // confirms that the loop did not start another receive afterwards.
    EXPECT_TRUE(log->contains(": Exception while closing... not error: system:125"));
    EXPECT_EQ(log->count("socket_.async_receive_from "), 0u);
}

// A stopped channel's io service runs no more: a send would never leave and never complete.
TEST_F(UdpChannelTest, SendsAfterStopFailWithStopped) {
    start();
    channel->stop();
    ScopedCapture log;
    const uint8_t byte = 1;
    // Unlike a send after close() alone, this one returns false: with the io service ended, no
    // handler could report the failure later.
    EXPECT_FALSE(channel->sendMessage(Endpoint(loopbackV4(9)), &byte, 1));
    EXPECT_TRUE(log->contains("Failed to send UDP packet: stopped"));
}

// The owner lets go of the channel while a datagram is being delivered: the channel then goes on
// the io thread that runs the delivery, which can neither join itself nor outlive its io service.
TEST_F(UdpChannelTest, ChannelReleasedDuringADeliveryStopsItsIoServiceElsewhere) {
    // A second reference, which the hook drops on the io thread. The hook is set before start(),
    // and the fixture's own reference is released before the datagram is sent, so this one is the
    // last held by the test.
    boost::shared_ptr<UDPChannel> owner = channel;
    factory->onMessage = [&owner] { owner.reset(); };
    start();
    ScopedMask mask(Log::APP, LogMask::info);
    ScopedCapture log;
    const boost::weak_ptr<UDPChannel> watched = channel;
    channel.reset();
    Peer peer;
    peer.send({1}, loopbackV4(port));
    ASSERT_TRUE(factory->waitFor(1));
    // Polled because the delivery in progress may still hold the channel when the hook returns.
    // The log lines below are polled as well, since the io service is released on another thread.
    EXPECT_TRUE(waitFor([&] { return watched.expired(); }));
    EXPECT_TRUE(waitFor([&] { return log->contains("IO service [udpchannel] released on one of its own threads"); }));
    EXPECT_TRUE(waitFor([&] { return log->contains(" stopped, stopped 1 IO thread(s) [udpchannel]"); }));
    EXPECT_FALSE(log->contains("join_all failed"));
}

TEST_F(UdpChannelTest, DatagramWhoseHandlingThrowsIsDroppedAndTheNextStillArrives) {
    // Needs no atomic: the hook that changes it runs on the io thread under the factory's mutex,
    // and this thread does not read it.
    int calls = 0;
    factory->onMessage = [&calls] {
        if (calls++ == 0) throw std::runtime_error("bad datagram");
    };
    start();
    ScopedCapture log;
    Peer peer;
    peer.send({1, 2}, loopbackV4(port));
    // The first datagram is recorded before its hook throws, so this wait succeeds although no
    // message results. Seeing 3 alone in the numbers below proves that the 2-byte datagram was not
    // delivered.
    ASSERT_TRUE(factory->waitFor(1));
    peer.send({3, 4, 5}, loopbackV4(port));
    ASSERT_TRUE(target->delivered.wait());
    EXPECT_EQ(target->numbers(), std::vector<int>{3});
    EXPECT_TRUE(log->contains("UDPChannel: datagram from 127.0.0.1:" + std::to_string(peer.endpoint().port()) +
                              " dropped: bad datagram"));
}

// Numbers the messages by the datagram's first four bytes and marks them as from the network, as
// the application factories do.
class NumberingFactory : public NetworkMessageFactory {
public:
    explicit NumberingFactory(AutomataId target) : target_(target) {}
    boost::shared_ptr<Message> createMessage(const uint8_t* bytes, size_t length, Endpoint) override {
        // Too short to hold a number, so it yields no message and is not counted in seen either.
        if (length < 4) return boost::shared_ptr<Message>();
        uint32_t number = 0;
        // memcpy reads the number in the host's byte order without requiring alignment. The
        // senders write it the same way in this same process, so no conversion is needed.
        std::memcpy(&number, bytes, sizeof(number));
        // Counted before the channel gets the message back. Reaching a count tells a waiter that
        // the datagrams have left the socket's buffer, which is what the send windows rely on, not
        // that the automata has handled them.
        seen.fetch_add(1);
        return testMessage(target_, static_cast<int>(number));
    }
    std::atomic<size_t> seen{0};

private:
    AutomataId target_;
};

// One peer's datagrams, received in order by the io thread, reach their automata in that order
// however many workers the list has: no worker takes a message of an automata that another one
// is delivering to. Sent in windows the socket's buffer holds, so that none is lost.
TEST(UdpChannelOrderTest, BurstOfNumberedDatagramsReachesTheAutomataInOrderThroughEightWorkers) {
    constexpr int kDatagrams = 20000;
    // 20000 datagrams make 312 full windows of 64 and a rest of 32. That rest has no wait of its
    // own in the loop and is covered by the wait for delivery.
    constexpr int kWindow = 64;
    RunningList running("order", AutomataId('u', 1, 0), 8);
    running.target.reset();
    boost::shared_ptr<RecordingAutomata> target(new RecordingAutomata(nullptr, AutomataId('o', 1, 0), kDatagrams));
    running.list->insertAutomata(target);
    auto factory = std::make_shared<NumberingFactory>(AutomataId('o', 1, 0));
    boost::shared_ptr<UDPChannel> channel(new UDPChannel(running.list, factory));
    int reason = -1;
    ASSERT_TRUE(channel->initialise(reason));
    ASSERT_TRUE(channel->run());
    Peer peer;
    const udp::endpoint to = loopbackV4(channel->localEndpoint().port());
    std::vector<uint8_t> datagram(16);
    for (uint32_t n = 0; n < static_cast<uint32_t>(kDatagrams); ++n) {
        std::memcpy(datagram.data(), &n, sizeof(n));
        peer.send(datagram, to);
        if ((n + 1) % kWindow == 0) {
            ASSERT_TRUE(waitFor([&] { return factory->seen.load() == n + 1; }));
        }
    }
    ASSERT_TRUE(target->delivered.wait());
    const std::vector<int> numbers = target->numbers();
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kDatagrams));
    // Mismatches are added up and checked once, so a broken order gives one failure with a count
    // instead of thousands.
    int outOfOrder = 0;
    for (int i = 0; i < kDatagrams; ++i) outOfOrder += numbers[i] != i;
    EXPECT_EQ(outOfOrder, 0);
    channel->stop();
    channel->close();
}

// A peer floods an automata that is busy: what waits for it stays at the list's limit, the rest
// of the network's messages is dropped and counted, and the backlog is logged once; the others
// (not from the network) still queue. Once it has caught up, a new backlog is logged again.
TEST(UdpChannelOrderTest, FloodOfABusyAutomataIsBoundedAndLoggedOnce) {
    constexpr uint32_t kLimit = 100;
    constexpr uint32_t kFlood = 500;
    RunningList running("flood", AutomataId('f', 1, 0), 2);
    running.list->setWaitingLimit(kLimit);
    auto target = running.target;
    // The handler holds on each message numbered 0 until its latch is released.
    Latch busy[2], release[2];
    int holds = 0;
    // Flood numbers start at 1, so the number 0 marks a blocking message unmistakably. Its handler
    // takes the next round's index before it waits.
    target->onEvent = [&](const boost::shared_ptr<Message>& m) {
        if (static_cast<TestMessage&>(*m).number == 0 && holds < 2) {
            const int k = holds++;
            busy[k].countDown();
            release[k].wait();
        }
    };
    auto factory = std::make_shared<NumberingFactory>(AutomataId('f', 1, 0));
    boost::shared_ptr<UDPChannel> channel(new UDPChannel(running.list, factory));
    int reason = -1;
    ASSERT_TRUE(channel->initialise(reason));
    ASSERT_TRUE(channel->run());
    Peer peer;
    const udp::endpoint to = loopbackV4(channel->localEndpoint().port());
    ScopedCapture log;
    auto flood = [&] {
        // The factory's count keeps running across rounds and includes the blocking message, so
        // the waits are relative to it. With 500 datagrams the loop waits after 64, 128 and so on
        // up to 448; the final wait covers the other 52.
        const size_t base = factory->seen.load();
        std::vector<uint8_t> datagram(16);
        for (uint32_t n = 1; n <= kFlood; ++n) {
            std::memcpy(datagram.data(), &n, sizeof(n));
            peer.send(datagram, to);
            if (n % 64 == 0) {
                ASSERT_TRUE(waitFor([&] { return factory->seen.load() == base + n; }));
            }
        }
        ASSERT_TRUE(waitFor([&] { return factory->seen.load() == base + kFlood; }));
    };
    peer.send({0, 0, 0, 0}, to);
    // The blocking message must be in the handler before the flood starts; otherwise it would
    // still count as waiting and shift the figures below by one.
    ASSERT_TRUE(busy[0].wait());
    flood();
    running.list->sendMessage(testMessage(AutomataId('f', 1, 0), 100000));
    // The queue holds 100 flood messages plus the one sent directly to the list, which the limit
    // does not stop. The other 400 of 500 were dropped, and automata, list and JSON statistics
    // must agree on that.
    EXPECT_EQ(target->waitingMessages(), kLimit + 1);
    EXPECT_EQ(target->droppedMessages(), kFlood - kLimit);
    EXPECT_EQ(running.list->droppedMessages(), kFlood - kLimit);
    EXPECT_EQ(running.list->dumpStatisticsAsJson()["automata"]["dropped_messages"].asUInt(), kFlood - kLimit);
    const std::string warning =
        "flood AutomataId(f:1:0) has 100 waiting messages; messages from the network to it are dropped";
    EXPECT_EQ(log->count(warning), 1u);
    release[0].countDown();
    // 102 messages in total: the held one, the 100 that waited and the direct one. The expected
    // numbers 0 to 100 and then 100000 show that the earliest messages are kept and the newcomers
    // dropped.
    ASSERT_TRUE(waitFor([&] { return target->messages().size() == kLimit + 2; }));
    std::vector<int> expected;
    for (int n = 0; n <= static_cast<int>(kLimit); ++n) expected.push_back(n);
    expected.push_back(100000);
    EXPECT_EQ(target->numbers(), expected);
    // The backlog has to be gone before the second round, because the warning is repeated for a
    // new backlog and not for one that continues.
    ASSERT_TRUE(waitFor([&] { return running.list->empty(); }));

    peer.send({0, 0, 0, 0}, to);
    ASSERT_TRUE(busy[1].wait());
    flood();
    EXPECT_EQ(log->count(warning), 2u);
    // The list's drop count adds up over both rounds: 400 and 400 make 800.
    EXPECT_EQ(running.list->droppedMessages(), 2 * (kFlood - kLimit));
    // The worker is still waiting on this latch, so it is released before the channel is stopped
    // and the list goes away.
    release[1].countDown();
    channel->stop();
    channel->close();
}

// Opens the system socket and asks the kernel to report ICMP errors on it, so that a send to a
// closed port makes the next receive fail.
class ErrorReportingOpener : public telvo::udp::SocketOpener {
public:
    void open(udp::socket& s, const udp& protocol, boost::system::error_code& ec) override {
        SocketOpener::open(s, protocol, ec);
        if (ec) return;
        // A dual-stack socket gets both options: the IPv4 one covers its traffic to mapped
        // addresses, the IPv6 one the rest. An IPv4 socket gets the first alone.
        const int on = 1;
        ::setsockopt(s.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
        if (protocol == udp::v6()) ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on));
    }
};

TEST_F(UdpChannelTest, ReceiveErrorDoesNotEndTheReceiveLoop) {
    channel->setSocketOpener(std::make_shared<ErrorReportingOpener>());
    start();
    uint16_t closedPort;
    {
        // Binding a peer and destroying it at once yields a port number that was just free, so
        // that probably nobody listens there.
        Peer gone;
        closedPort = gone.endpoint().port();
    }
    ScopedMask mask(Log::MESSAGE, LogMask::debug);
    ScopedCapture log;
    uint8_t byte = 1;
    // The send itself succeeds. The kernel answers the closed port with an ICMP error that
    // surfaces in the pending receive as 111, ECONNREFUSED on Linux. The loop has to start another
    // receive after it for the peer's datagram to arrive.
    ASSERT_TRUE(channel->sendMessage(Endpoint(loopbackV4(closedPort)), &byte, 1));
    ASSERT_TRUE(waitFor([&] { return log->contains(": Caught an exception (111) "); }));
    Peer peer;
    peer.send({4, 2}, loopbackV4(port));
    ASSERT_TRUE(factory->waitFor(1));
    EXPECT_EQ(factory->seen(0).first, (std::vector<uint8_t>{4, 2}));
}

// Senders on other threads read the socket while initialise() sets it (the thread-sanitizer build
// checks the hand-over).
TEST_F(UdpChannelTest, SendersRaceWithInitialisation) {
    Peer peer;
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    // Starts before the channel is initialised, so early sends return false and are not counted.
    // Once the socket is ready they are accepted, and the count ends the wait below.
    std::thread sender([&] {
        const uint8_t byte = 3;
        while (!done.load()) {
            if (channel->sendMessage(Endpoint(peer.endpoint()), &byte, 1)) accepted.fetch_add(1);
            std::this_thread::yield();
        }
    });
    start();
    // Deliberately not a fatal assertion: leaving the test here would destroy a joinable thread,
    // which terminates the program.
    EXPECT_TRUE(waitFor([&] { return accepted.load() > 0; }));
    done.store(true);
    sender.join();
    EXPECT_EQ(peer.receive(), std::vector<uint8_t>{3});
}

TEST_F(UdpChannelTest, UnbindablePortFailsInitialisation) {
    // Must live until the end of the test, since it is what keeps the port occupied. The port is
    // set before initialise(), which does the binding.
    Peer holder;
    // A port already taken by an IPv4 socket cannot be bound by a dual-stack one.
    channel->setLocalPort(holder.endpoint().port());
    ScopedCapture log;
    int reason = 0;
    EXPECT_FALSE(channel->initialise(reason));
    EXPECT_EQ(reason, 1000003);
    EXPECT_TRUE(log->contains("Can't create UDP socket on port: " + std::to_string(holder.endpoint().port()) + ": open: "));
    EXPECT_TRUE(log->contains("Could not initialise a single socket. Failing."));
}

// An application whose one network channel is a UDP channel built on its own list.
class UdpApplication : public TestApplication {
public:
    UdpApplication(std::shared_ptr<NetworkMessageFactory> factory) : TestApplication("udpapp"), factory_(std::move(factory)) {}
    bool initChannels(int& reason) override {
        udp.reset(new UDPChannel(automataList(), factory_));
        addChannel(udp);
        return udp->initialise(reason);
    }
    boost::shared_ptr<UDPChannel> udp;

private:
    std::shared_ptr<NetworkMessageFactory> factory_;
};

// Stopping joins the channel's io thread, which cannot join itself.
TEST(UdpApplicationTest, StopFromTheChannelsIoThreadIsRefused) {
    auto factory = std::make_shared<RecordingFactory>(AutomataId('u', 1, 0));
    UdpApplication app(factory);
    // Runs on the io thread that stop() would have to join, so the call must be refused and leave
    // the application running. The same call from the test thread further down has to succeed.
    factory->onMessage = [&app] { app.stop(false); };
    // The hook stays: it is read on the io thread; a stopped application's stop does nothing.
    int reason = -1;
    ASSERT_TRUE(app.initialise(reason));
    // Captured from the start: whichever datagram comes first (a stray one too) tries the stop.
    ScopedCapture log;
    ASSERT_TRUE(app.run());
    Peer peer;
    peer.send({1}, loopbackV4(app.udp->localEndpoint().port()));
    // Returns once the hook has finished, because the hook runs under the mutex this wait needs.
    // The refusal is therefore already logged when it is checked.
    ASSERT_TRUE(factory->waitFor(1));
    EXPECT_TRUE(log->contains("API: Stop udpapp refused: called from an io thread of its UDPChannel"));
    EXPECT_FALSE(app.isStopped());
    app.stop(false);
    EXPECT_TRUE(app.isStopped());
    EXPECT_FALSE(log->contains("join_all failed"));
}

// The last owner lets go inside the factory, on the channel's io thread: the application stops
// there all the same, its workers end and the io service is released from another thread.
TEST(UdpApplicationTest, ReleasedOnTheChannelsIoThreadEndsItsPool) {
    auto factory = std::make_shared<RecordingFactory>(AutomataId('u', 1, 0));
    // The io thread deletes it; this thread does not touch it once the deletion is armed.
    auto* app = new UdpApplication(factory);
    // Armed only once this thread is done with the application: a stray datagram (from an earlier
    // test to a reused port) must not release it sooner.
    std::atomic<bool> armed{false};
    std::atomic<bool> once{false};
    // Until armed is set, datagrams leave once untouched. Afterwards exchange() lets a single call
    // through, so a second datagram cannot delete the application twice.
    factory->onMessage = [app, &armed, &once] {
        if (armed.load() && !once.exchange(true)) delete app;
    };
    int reason = -1;
    const bool started = app->initialise(reason) && app->run();
    // Watches the list without owning it. Its expiry later shows that the application and its
    // workers have let go of it.
    const std::weak_ptr<AutomataList> list = app->automataList();
    // Read while this thread still owns the application; after arming, the pointer may dangle at
    // any moment. The channel can be null if initialisation failed early.
    const uint16_t port = app->udp ? app->udp->localEndpoint().port() : 0;
    // After a failed start no datagram will do the deletion, so it happens here, before the
    // assertion leaves the test.
    if (!started) delete app;
    ASSERT_TRUE(started);
    ScopedMask mask(Log::APP, LogMask::info);
    ScopedCapture log;
    armed.store(true);
    Peer peer;
    peer.send({1}, loopbackV4(port));
    ASSERT_TRUE(factory->waitFor(1));
    EXPECT_TRUE(waitFor([&] { return list.expired(); }));
    EXPECT_TRUE(waitFor([&] { return log->contains(" stopped, stopped 1 IO thread(s) [udpchannel]"); }));
    EXPECT_FALSE(log->contains("join_all failed"));
    EXPECT_FALSE(log->contains(": join failed"));
}

TEST(UdpAddressTest, ConvertsMappedAndCompatibleAddresses) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},          {"::ffff:10.0.0.1", "10.0.0.1"}, {"::10.0.0.1", "10.0.0.1"},
        {"::", "::"},                      {"::1", "::1"},                  {"2001:db8::1", "2001:db8::1"},
        {"fe80::ffff:10.0.0.1", "fe80::ffff:a00:1"},
    };
    for (const auto& c : cases) {
        const udp::endpoint converted = UDPChannel::convertToIPv4EpIfPossible(udp::endpoint(ip::make_address(c.in), 5570));
        EXPECT_EQ(converted.address().to_string(), c.out) << c.in;
        EXPECT_EQ(converted.port(), 5570);
    }
}

TEST(UdpMessageTest, EndpointComparisonKeepsFamiliesApart) {
    TextMessage message("", false);
    EXPECT_EQ(message.getUdpEndpoint(), udp::endpoint(ip::address_v4::any(), 0));
    message.setEndpoint(Endpoint(udp::endpoint(ip::make_address("10.0.0.1"), 5570)));
    EXPECT_TRUE(message.endPointEquals(Endpoint(udp::endpoint(ip::make_address("10.0.0.1"), 5570))));
    EXPECT_FALSE(message.endPointEquals(Endpoint(udp::endpoint(ip::make_address("::ffff:10.0.0.1"), 5570))));
    EXPECT_FALSE(message.endPointEquals(Endpoint(udp::endpoint(ip::make_address("10.0.0.1"), 5571))));
    EXPECT_FALSE(message.getEndpoint().channel());
    EXPECT_EQ(message.getEndpoint().endpointUdp().port(), 5570);
}

}  // namespace
}  // namespace telvo::test
