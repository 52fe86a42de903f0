/*
 * Builds a network path between two namespaces, A and B, whose packets pass through a bridge
 * process in a third, and measures bulk transfers across it. create() makes the namespaces, starts
 * the bridge and gives each side one TUN device; the destructor undoes this. Work reaches a side
 * through threads that enter its namespace first, and a socket stays in the namespace where it was
 * created. On top of that, TcpFlow keeps background traffic going until stopped, while
 * tcpTransfer() and streamTransfer() send a given number of bytes and report times and integrity.
 */
#include "peers/tunbridge/impaired_link.h"

#include "comm/framing/packet_framing.h"
#include "comm/streaming/framing_stream_manager_impl.h"
#include "comm/streaming/streamc.h"
#include "comm/streaming/streaming_interface.h"
#include "peers/device/device_streams.h"
#include "support/shell.h"
#include "unit/stream/stream_support.h"
#include "unit/stream/packet_framing_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace telvo::tunbridge {

namespace {

constexpr uint16_t tcpPort = 5001;
// The longest wait without progress in a transfer, not a limit on the whole transfer: the socket
// time-outs start anew with each call.
constexpr unsigned idleMs = 20000;
typedef std::chrono::steady_clock Clock;

// setns changes the calling thread alone, which is why the callers below use a fresh thread for
// each piece of work. The namespace stays in force after the descriptor is closed.
bool enterNamespace(const std::string& name) {
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// Returns null with a reason in whyNot when the link cannot be built, so that a caller can tell a
// missing privilege or device from a later failure. Each early return after the object exists lets
// its destructor remove what was set up so far.
std::unique_ptr<ImpairedLink> ImpairedLink::create(const std::string& aToB, const std::string& bToA, uint64_t seed,
                                                   std::string& whyNot) {
    using testsupport::run;
    if (::geteuid() != 0) {
        whyNot = "needs root";
        return {};
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        whyNot = "no /dev/net/tun";
        return {};
    }
    std::unique_ptr<ImpairedLink> link(new ImpairedLink());
    // The process id keeps the names of test processes running at the same time apart: process
    // 4321 gets tbA4321, tbB4321 and tbX4321.
    const std::string id = std::to_string(::getpid());
    link->nsA_ = "tbA" + id;
    link->nsB_ = "tbB" + id;
    link->nsBridge_ = "tbX" + id;
    // The three names are stored before the first namespace is made, so the destructor also cleans
    // up after a failure halfway. Deleting one that was not made just fails, and that result is
    // ignored.
    for (const auto& ns : {link->nsA_, link->nsB_, link->nsBridge_}) {
        if (run("ip netns add " + ns) != 0) {
            whyNot = "cannot make network namespaces";
            return {};
        }
    }
    int out[2];
    if (::pipe(out) != 0) {
        whyNot = "pipe";
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execlp("ip", "ip", "netns", "exec", link->nsBridge_.c_str(), TELVO_TUNBRIDGE_PATH, "tba", "tbb",
                 std::to_string(seed).c_str(), aToB.c_str(), bToA.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Stored before the wait, so the destructor can stop the bridge if it does not become ready.
    // "ip netns exec" replaces itself with the command, so this id is the bridge's own.
    link->bridgePid_ = pid;
    char ready[16] = {};
    // Blocks until the bridge reports or the last write end closes. If the fork or the exec
    // failed, the read returns 0 and the start counts as failed. One byte of the zeroed array is
    // left over to end the string.
    ssize_t n = ::read(out[0], ready, sizeof ready - 1);
    ::close(out[0]);
    if (n <= 0 || std::string(ready).rfind("ready", 0) != 0) {
        whyNot = "the bridge did not start";
        return {};
    }
    const std::string& x = link->nsBridge_;
    // The devices can be moved once the bridge has reported. This comes before the addresses are
    // set, because a device loses its addresses and goes down when it changes namespace.
    bool ok = run("ip -n " + x + " link set tba netns " + link->nsA_) == 0 &&
              run("ip -n " + x + " link set tbb netns " + link->nsB_) == 0;
    // Round 0 configures tba in A and round 1 tbb in B, with the two addresses swapped. The /32
    // with a peer makes a point-to-point link, so each side gets a route to exactly the other
    // address. The first failing command ends the loop.
    for (int i = 0; ok && i < 2; ++i) {
        const std::string& ns = i == 0 ? link->nsA_ : link->nsB_;
        const std::string dev = i == 0 ? "tba" : "tbb";
        const std::string self = i == 0 ? addressA : addressB;
        const std::string peer = i == 0 ? addressB : addressA;
        ok = run("ip -n " + ns + " link set lo up") == 0 &&
             run("ip -n " + ns + " addr add " + self + "/32 peer " + peer + " dev " + dev) == 0 &&
             run("ip -n " + ns + " link set " + dev + " up") == 0;
    }
    if (!ok) {
        whyNot = "cannot set up the TUN devices";
        return {};
    }
    return link;
}

// The bridge is stopped and reaped before the namespaces are deleted, so it no longer runs in one
// of them.
ImpairedLink::~ImpairedLink() {
    if (bridgePid_ > 0) {
        ::kill(bridgePid_, SIGTERM);
        int status = 0;
        ::waitpid(bridgePid_, &status, 0);
    }
    for (const auto& ns : {nsA_, nsB_, nsBridge_}) {
        if (!ns.empty()) testsupport::run("ip netns del " + ns);
    }
}

// The caller waits for fn, so fn may capture its locals by reference. If the namespace cannot be
// entered, fn is skipped without a report; callers therefore start with a failure value such as
// listener = -1 or connected = false.
void ImpairedLink::runIn(bool inA, const std::function<void()>& fn) {
    const std::string ns = inA ? nsA_ : nsB_;
    std::thread t([&] {
        if (enterNamespace(ns)) fn();
    });
    t.join();
}

// Both functions run at the same time and both have ended on return, so what they wrote can then
// be read without a lock.
void ImpairedLink::runBoth(const std::function<void()>& inA, const std::function<void()>& inB) {
    std::thread a([&] {
        if (enterNamespace(nsA_)) inA();
    });
    std::thread b([&] {
        if (enterNamespace(nsB_)) inB();
    });
    a.join();
    b.join();
}

// Moves the calling thread itself and offers no way back, unlike runIn, which leaves the caller
// where it was.
bool ImpairedLink::enter(bool inA) { return enterNamespace(inA ? nsA_ : nsB_); }

// The thread outlives this call, so it holds its own copy of the name and owns fn. What fn
// captures by reference or through this must last until the caller joins the thread.
std::thread ImpairedLink::startIn(bool inA, std::function<void()> fn) {
    return std::thread([ns = inA ? nsA_ : nsB_, fn = std::move(fn)] {
        if (enterNamespace(ns)) fn();
    });
}

// The listener is ready before the sender starts, so the connect cannot arrive too early. If
// listening fails, the constructor returns with no threads and stop() has nothing to join.
TcpFlow::TcpFlow(ImpairedLink& link, bool fromA, uint16_t port) {
    const char* receiverAddress = fromA ? ImpairedLink::addressB : ImpairedLink::addressA;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, receiverAddress, &a.sin_addr);
    link.runIn(!fromA, [&] {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0) {
            ::close(listener_);
            listener_ = -1;
        }
    });
    if (listener_ < 0) return;
    receiver_ = link.startIn(!fromA, [this] {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        // Short receive time-outs, so that a stop is seen while nothing arrives.
        timeval timeout{0, 200000};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::vector<uint8_t> buffer(256 * 1024);
        while (!stopping_) {
            ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
            // A time-out or a signal just leads back to the test of stopping_. End of stream or
            // another error ends the flow.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
            if (n > 0) received_ += static_cast<uint64_t>(n);
        }
        ::close(c);
    });
    sender_ = link.startIn(fromA, [this, a] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The send time-out bounds connect too: long enough for a handshake over a slow link
        // and a loaded bridge, then short, so that a stop is seen while the queue is full.
        timeval connectTimeout{10, 0};
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &connectTimeout, sizeof connectTimeout);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            timeval timeout{0, 200000};
            ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            const std::vector<uint8_t> chunk(64 * 1024, 0x6b);
            while (!stopping_) {
                ssize_t n = ::send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                // A full queue shows as EAGAIN after the short time-out and leads back to the test
                // of stopping_. A partial send needs no care, since the bytes are all alike and
                // the receiver just counts them.
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            }
        }
        ::close(s);
    });
}

// The sender is joined first, and closing its socket gives the receiver an end of stream. The
// listener is closed after the receiver's join, so its descriptor number cannot be reused while
// accept may still be using it. A second call finds nothing left to do.
void TcpFlow::stop() {
    stopping_ = true;
    if (sender_.joinable()) sender_.join();
    // Ends an accept still waiting (a connect that failed).
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (receiver_.joinable()) receiver_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

TransferResult tcpTransfer(ImpairedLink& link, uint64_t bytes, bool fromA) {
    TransferResult result;
    result.bytes = bytes;
    const auto data = streamtest::pattern(static_cast<std::size_t>(bytes), 11);
    const char* receiverAddress = fromA ? ImpairedLink::addressB : ImpairedLink::addressA;
    int listener = -1;
    // The receiver listens first, in its namespace.
    link.runIn(!fromA, [&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(tcpPort);
        ::inet_pton(AF_INET, receiverAddress, &a.sin_addr);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) {
            ::close(listener);
            listener = -1;
        }
    });
    if (listener < 0) {
        result.failure = "listen";
        return result;
    }
    // 20000 / 1000 = 20 seconds for each socket call. A stalled transfer thus ends with too few
    // bytes instead of hanging.
    timeval timeout{idleMs / 1000, 0};
    Clock::time_point start;
    std::vector<uint8_t> got;
    auto sender = [&] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(tcpPort);
        ::inet_pton(AF_INET, receiverAddress, &a.sin_addr);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::size_t done = 0;
            while (done < data.size()) {
                // send may take part of the data, so done marks where the next call goes on. Zero
                // or an error stops the sending, and the missing bytes show in the final
                // comparison.
                ssize_t n = ::send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::shutdown(s, SHUT_WR);
            char c;
            (void)!::recv(s, &c, 1, 0);  // the receiver's close: everything has arrived
        }
        ::close(s);
    };
    auto receiver = [&] {
        ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::vector<uint8_t> buffer(256 * 1024);
        for (;;) {
            ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
        // Taken when the receive loop ends, so both times include the connection set-up and the
        // end of stream. After a stall they also include the 20 seconds of the time-out.
        result.seconds = result.dataSeconds = since(start);
        ::close(c);
    };
    start = Clock::now();
    if (fromA) {
        link.runBoth(sender, receiver);
    } else {
        link.runBoth(receiver, sender);
    }
    ::close(listener);
    // Compares length and content, so lost, changed or reordered bytes all count as not intact.
    // Both threads have been joined, so got is complete.
    result.intact = got == data;
    if (!result.intact) result.failure = "received " + std::to_string(got.size()) + " bytes";
    return result;
}

// The client end is in A for both directions and opens the stream. With fromA the device end in B
// acts as the sink, otherwise as the source of the requested number of bytes.
TransferResult streamTransfer(ImpairedLink& link, uint64_t bytes, bool fromA) {
    TransferResult result;
    result.bytes = bytes;
    FramingStreamManagerImpl::install();
    device::StreamServiceOptions options;
    options.service = fromA ? device::StreamService::sink : device::StreamService::source;
    options.sourceBytes = bytes;
    options.config = device::defaultStreamConfig();
    // The device end in B, the client end in A.
    std::mutex servedMutex;
    std::shared_ptr<device::DeviceStreams> served;
    std::unique_ptr<streamtest::PacketFramingLink> framings;
    link.runIn(false, [&] {
        framings = std::make_unique<streamtest::PacketFramingLink>(
            [&](const std::shared_ptr<PacketFraming>& framing) {
                std::lock_guard<std::mutex> lock(servedMutex);
                served = device::DeviceStreams::serve(framing, options);
            },
            ImpairedLink::addressB);
    });
    bool connected = false;
    link.runIn(true, [&] { connected = framings->connect(8000, ImpairedLink::addressB); });
    if (!connected) {
        result.failure = "framings";
        return result;
    }
    auto a = framings->client();
    auto manager = FramingStreamManagerImpl::of(a);
    // The clock starts once the framings are connected, so the times cover opening the stream but
    // not that connection. tcpTransfer() starts its clock before the TCP handshake.
    auto start = Clock::now();
    auto stream = manager ? manager->open(a, device::defaultStreamConfig(), 8000) : nullptr;
    if (!stream) {
        result.failure = "open";
        return result;
    }
    if (fromA) {
        const auto data = streamtest::pattern(static_cast<std::size_t>(bytes), 12);
        streamtest::End end = streamtest::writeAllAsync(*stream, data.data(), data.size(), idleMs);
        stream->closeWrite();
        {
            std::lock_guard<std::mutex> lock(servedMutex);
            // Looks at the device's count about once a millisecond, which bounds how finely
            // dataSeconds is measured. If the count falls short by the deadline, dataSeconds keeps
            // its initial value.
            for (auto deadline = Clock::now() + std::chrono::milliseconds(idleMs);
                 served && served->bytesReceived() < bytes && Clock::now() < deadline;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (served && served->bytesReceived() == bytes) result.dataSeconds = since(start);
        }
        std::vector<uint8_t> nothing;
        // The sink closes once it has read everything.
        streamtest::End back = streamtest::readToEndAsync(*stream, nothing, 1, idleMs);
        result.seconds = since(start);
        // Three things must hold: the write completed, the sink ended the stream without sending
        // data, and its count equals the number of bytes sent.
        result.intact = end == streamtest::End::complete && back == streamtest::End::peerEnded &&
                        served->bytesReceived() == bytes;
        if (!result.intact) result.failure = "sink got " + std::to_string(served->bytesReceived()) + " bytes";
    } else {
        std::vector<uint8_t> got;
        streamtest::End end = streamtest::readToEndAsync(*stream, got, static_cast<std::size_t>(bytes), idleMs);
        if (end == streamtest::End::complete) {
            result.dataSeconds = since(start);
            // The first read stops at the expected size, which gives dataSeconds. This one allows
            // one byte more, for example 1001 after 1000, so that it meets the peer's end, or
            // reveals a surplus byte. The later total thus includes the close.
            end = streamtest::readToEndAsync(*stream, got, static_cast<std::size_t>(bytes) + 1, idleMs);
        }
        result.seconds = since(start);
        bool same = got.size() == bytes;
        // The size is checked first, then each byte against the device's pattern for its position,
        // so shifted or swapped data is found as well.
        for (std::size_t i = 0; same && i < got.size(); ++i) same = got[i] == device::sourcePatternByte(i);
        result.intact = end == streamtest::End::peerEnded && same;
        if (!result.intact) result.failure = "received " + std::to_string(got.size()) + " bytes";
    }
    // These are the counters of A's end, read before the close. When B sends, they describe the
    // receiving side. For another kind of stream the text stays empty.
    if (auto s = std::dynamic_pointer_cast<StreamC>(stream)) {
        telvo_stream_statistics st = s->statistics();
        result.counters = "timeouts " + std::to_string(st.timeouts) + ", fast retransmits " +
                          std::to_string(st.fastRetransmits) + ", resent " + std::to_string(st.segmentsRetransmitted) +
                          ", rtt avg " + std::to_string(st.rttAvg) + ", cwnd avg " + std::to_string(st.cwndAvg);
    }
    stream->close();
    // Gives the close time to finish before the release. The outcome of the wait is ignored, so a
    // slow close does not change a result already measured.
    streamtest::waitFor([&] { return stream->isClosed(); }, 5000);
    stream->release();
    return result;
}

}  // namespace telvo::tunbridge
