// The event core against the raw socket figures of this machine, measured in the same run:
//   1. UDP channel receive rate (1400-byte datagrams, one sender) against a raw recvfrom loop;
//   2. round trip UDP channel to UDP channel against a raw UDP ping-pong;
//   3. round trip through both worker pools (request to an automata, answer from an automata)
//      against the raw ping-pong;
//   4. messages per second to one automata, 8 workers against 1.
// Only the ratios mean something on a shared machine.
// Usage: bench_eventcore [seconds per figure] [figures to run, e.g. 134; all by default]

#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/configuration.h"
#include "bench_usage.h"
#include "framework/application.h"
#include "framework/automata.h"
#include "framework/automatalist.h"
#include "framework/message.h"
#include "framework/udpchannel.h"

namespace {

using Clock = std::chrono::steady_clock;
using telvo::Endpoint;
using telvo::UdpEndpoint;

constexpr int kWorkers = 8;
constexpr size_t kDatagram = 1400;
double secondsPerFigure = 2.0;

int64_t nanosSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

void loadConfiguration() {
    char pattern[] = "/tmp/telvo_bench_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) std::exit(2);
    { std::ofstream out(std::string(dir) + "/telvo_config.ini"); }
    if (!telvo::Configuration::instance->readConfigFile(dir, true, "")) std::exit(2);
    std::filesystem::remove_all(dir);
}

// A plain IPv4 UDP socket on 127.0.0.1 with an ephemeral port and the system's buffer sizes, as
// the channel's socket has.
struct RawSocket {
    RawSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Receives give up after 100 ms so that loops can look at their stop flag.
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~RawSocket() { ::close(fd); }
    void sendTo(uint16_t to, const uint8_t* bytes, size_t length) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        ::sendto(fd, bytes, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // The sender's port, or 0 on time-out.
    uint16_t receive(uint8_t* bytes, size_t capacity) const {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        const ssize_t n = ::recvfrom(fd, bytes, capacity, 0, reinterpret_cast<sockaddr*>(&a), &len);
        return n < 0 ? 0 : ntohs(a.sin_port);
    }
    int fd;
    uint16_t port = 0;
};

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::address_v4::loopback(), port); }

// Sends 1400-byte datagrams to the port as fast as the socket takes them, until told to stop.
class Blaster {
public:
    explicit Blaster(uint16_t to) : thread_([this, to] {
        RawSocket s;
        std::vector<uint8_t> bytes(kDatagram, 0x5a);
        while (!stop_.load(std::memory_order_relaxed)) s.sendTo(to, bytes.data(), bytes.size());
    }) {}
    ~Blaster() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Per counter, the rate it grows at while a blaster sends, over the measuring window.
std::vector<double> receiveRates(uint16_t to, const std::vector<std::function<uint64_t()>>& counts) {
    Blaster blaster(to);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<uint64_t> before;
    for (const auto& count : counts) before.push_back(count());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(secondsPerFigure));
    const double seconds = static_cast<double>(nanosSince(start)) / 1e9;
    std::vector<double> rates;
    for (size_t i = 0; i < counts.size(); ++i) rates.push_back(static_cast<double>(counts[i]() - before[i]) / seconds);
    return rates;
}

struct Percentiles {
    double p50, p99, p999;
    telvo_bench::Usage::Per per;
};

Percentiles percentiles(std::vector<int64_t> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return static_cast<double>(samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]);
    };
    return {at(0.5), at(0.99), at(0.999), {}};
}

// Round trips of one datagram, each timed; `once` makes one and returns false when it was lost.
template <class Once>
Percentiles roundTrips(Once once) {
    std::vector<int64_t> samples;
    for (int i = 0; i < 200; ++i) once();  // warm-up
    const telvo_bench::Usage usage;
    uint64_t tries = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(secondsPerFigure);
    while (Clock::now() < end) {
        const auto start = Clock::now();
        ++tries;
        if (once()) samples.push_back(nanosSince(start));
    }
    const auto per = usage.per(static_cast<double>(tries));
    if (samples.empty()) samples.push_back(0);
    Percentiles out = percentiles(std::move(samples));
    out.per = per;
    return out;
}

Percentiles rawPingPong() {
    RawSocket echo;
    RawSocket pinger;
    std::atomic<bool> stop{false};
    std::thread echoer([&] {
        uint8_t bytes[2048];
        while (!stop.load()) {
            const uint16_t from = echo.receive(bytes, sizeof(bytes));
            if (from != 0) echo.sendTo(from, bytes, 64);
        }
    });
    uint8_t bytes[2048] = {};
    const Percentiles result = roundTrips([&] {
        pinger.sendTo(echo.port, bytes, 64);
        return pinger.receive(bytes, sizeof(bytes)) != 0;
    });
    stop.store(true);
    echoer.join();
    return result;
}

// One waiting thread is told when a round trip has come back.
class Signal {
public:
    void post() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        cond_.notify_one();
    }
    // False after a second without the signal.
    bool take() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cond_.wait_for(lock, std::chrono::seconds(1), [this] { return count_ > 0; })) return false;
        --count_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t count_ = 0;
};

class BytesMessage : public Message {
public:
    BytesMessage(const AutomataId& target, Endpoint from) : Message(target, AutomataId()), from(std::move(from)) {}
    Endpoint from;
};

// An application of the given worker count with its timer channel and optionally one UDP channel.
class BenchApplication : public Application {
public:
    BenchApplication(const std::string& name, int workers, std::shared_ptr<NetworkMessageFactory> factory)
        : Application(name, workers, nullptr), factory_(std::move(factory)) {}
    ~BenchApplication() override { stop(false); }
    bool initRootAutomata(int&) override { return true; }
    bool initChannels(int& reason) override {
        if (!factory_) return true;
        udp.reset(new UDPChannel(automataList(), factory_));
        addChannel(udp);
        return udp->initialise(reason);
    }
    void start() {
        int reason = 0;
        if (!initialise(reason) || !run()) {
            std::fprintf(stderr, "application %s did not start (%d)\n", getName().c_str(), reason);
            std::exit(2);
        }
    }
    boost::shared_ptr<UDPChannel> udp;

private:
    std::shared_ptr<NetworkMessageFactory> factory_;
};

// Makes a message for one target from every datagram, or runs a hook on the io thread instead.
class Factory : public NetworkMessageFactory {
public:
    explicit Factory(AutomataId target) : target_(target) {}
    boost::shared_ptr<Message> createMessage(const uint8_t* bytes, std::size_t length, Endpoint endpoint) override {
        created.fetch_add(1, std::memory_order_relaxed);
        if (onDatagram) {
            onDatagram(bytes, length, endpoint);
            return boost::shared_ptr<Message>();
        }
        return boost::shared_ptr<Message>(new BytesMessage(target_, std::move(endpoint)));
    }
    std::function<void(const uint8_t*, std::size_t, const Endpoint&)> onDatagram;
    std::atomic<uint64_t> created{0};

private:
    AutomataId target_;
};

// Runs a hook for every message it is given.
class HookAutomata : public Automata {
public:
    HookAutomata(Application* application, const AutomataId& id, std::function<void(Message&)> hook)
        : Automata(application, id), hook_(std::move(hook)) {}
    void event(boost::shared_ptr<Message> message) override {
        handled.fetch_add(1, std::memory_order_relaxed);
        if (hook_) hook_(*message);
    }
    std::atomic<uint64_t> handled{0};

private:
    std::function<void(Message&)> hook_;
};

double rawReceiveRate() {
    RawSocket receiver;
    std::atomic<uint64_t> count{0};
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        uint8_t bytes[65536];
        while (!stop.load(std::memory_order_relaxed)) {
            if (receiver.receive(bytes, sizeof(bytes)) != 0) count.fetch_add(1, std::memory_order_relaxed);
        }
    });
    const double rate = receiveRates(receiver.port, {[&] { return count.load(); }}).front();
    stop.store(true);
    loop.join();
    return rate;
}

// Deliveries per second to the automata, and datagrams per second the channel's io thread took.
std::pair<double, double> channelReceiveRate() {
    const AutomataId target('R', 1, 1);
    auto factory = std::make_shared<Factory>(target);
    BenchApplication app("recv", kWorkers, factory);
    app.start();
    boost::shared_ptr<HookAutomata> sink(new HookAutomata(&app, target, nullptr));
    app.addAutomata(sink);
    const uint16_t port = app.udp->localEndpoint().port();
    const std::vector<double> rates =
        receiveRates(port, {[&] { return sink->handled.load(); }, [&] { return factory->created.load(); }});
    return {rates[0], rates[1]};
}

Percentiles channelPingPong() {
    auto echoFactory = std::make_shared<Factory>(AutomataId());
    auto pingFactory = std::make_shared<Factory>(AutomataId());
    BenchApplication echo("echo", 1, echoFactory);
    BenchApplication ping("ping", 1, pingFactory);
    echoFactory->onDatagram = [&echo](const uint8_t* bytes, std::size_t length, const Endpoint& from) {
        echo.udp->sendMessage(from, bytes, static_cast<uint32_t>(length));
    };
    Signal back;
    pingFactory->onDatagram = [&back](const uint8_t*, std::size_t, const Endpoint&) { back.post(); };
    echo.start();
    ping.start();
    const Endpoint to(loopback(echo.udp->localEndpoint().port()));
    uint8_t bytes[64] = {};
    return roundTrips([&] {
        ping.udp->sendMessage(to, bytes, sizeof(bytes));
        return back.take();
    });
}

// The pinger asks automata A to send a request; the echo application's automata answers it; the
// answer reaches A, which tells the pinger. Both applications have kWorkers workers. With
// `whereSent` both automata handle a message on the thread that sends it to them when they are idle.
Percentiles poolPingPong(bool whereSent) {
    const AutomataId a('A', 1, 1);
    const AutomataId b('B', 1, 1);
    auto echoFactory = std::make_shared<Factory>(b);
    auto pingFactory = std::make_shared<Factory>(a);
    BenchApplication echo("echo", kWorkers, echoFactory);
    BenchApplication ping("ping", kWorkers, pingFactory);
    echo.start();
    ping.start();
    const uint8_t bytes[64] = {};
    boost::shared_ptr<HookAutomata> answerer(new HookAutomata(&echo, b, [&](Message& m) {
        const Endpoint& from = static_cast<BytesMessage&>(m).from;
        if (auto channel = from.channel()) channel->sendMessage(from, bytes, sizeof(bytes));
    }));
    answerer->setHandlesWhereSent(whereSent);
    echo.addAutomata(answerer);
    const Endpoint to(loopback(echo.udp->localEndpoint().port()));
    Signal back;
    boost::shared_ptr<HookAutomata> asker(new HookAutomata(&ping, a, [&](Message& m) {
        auto* answer = dynamic_cast<BytesMessage*>(&m);
        if (answer != nullptr && answer->from.channel()) {
            back.post();
            return;
        }
        ping.udp->sendMessage(to, bytes, sizeof(bytes));
    }));
    asker->setHandlesWhereSent(whereSent);
    ping.addAutomata(asker);
    std::shared_ptr<AutomataList> list = ping.automataList();
    return roundTrips([&] {
        list->sendMessage(boost::shared_ptr<Message>(new Message(a, AutomataId())));
        return back.take();
    });
}

// Messages per second that reach one automata from one producer, with the given worker count.
double oneAutomataRate(int workers, telvo_bench::Usage::Per& per) {
    const AutomataId target('S', 1, 1);
    BenchApplication app("single", workers, nullptr);
    app.start();
    const telvo_bench::Usage usage;
    boost::shared_ptr<HookAutomata> sink(new HookAutomata(&app, target, nullptr));
    app.addAutomata(sink);
    std::shared_ptr<AutomataList> list = app.automataList();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(secondsPerFigure);
    uint64_t sent = 0;
    while (Clock::now() < end) {
        // Bounded backlog: the producer stays at most 1000 messages ahead.
        for (int i = 0; i < 100; ++i) list->sendMessage(boost::shared_ptr<Message>(new Message(target, AutomataId())));
        sent += 100;
        while (sent - sink->handled.load(std::memory_order_relaxed) > 1000 && Clock::now() < end + std::chrono::seconds(5)) {
            std::this_thread::yield();
        }
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (sink->handled.load() < sent && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    per = usage.per(static_cast<double>(sink->handled.load()));
    return static_cast<double>(sink->handled.load()) / (static_cast<double>(nanosSince(start)) / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) secondsPerFigure = std::max(0.2, std::atof(argv[1]));
    const std::string figures = argc > 2 ? argv[2] : "1234";
    auto wanted = [&figures](char figure) { return figures.find(figure) != std::string::npos; };
    loadConfiguration();
    std::printf("event core against raw figures of this run, %.1f s per figure, %d workers\n", secondsPerFigure,
                kWorkers);

    if (wanted('1')) {
        const double raw = rawReceiveRate();
        const auto channel = channelReceiveRate();
        std::printf(
            "1 UDP channel receive, 1400-byte datagrams: %.0f/s delivered, raw recvfrom %.0f/s, ratio %.2f of raw "
            "(io thread took %.2f of raw)\n",
            channel.first, raw, channel.first / raw, channel.second / raw);
    }
    const Percentiles rawRtt = wanted('2') || wanted('3') ? rawPingPong() : Percentiles{1, 1, 1, {}};
    if (wanted('2') || wanted('3')) {
        std::printf("  raw ping-pong: %s\n", telvo_bench::Usage::text(rawRtt.per, "round trip").c_str());
    }
    if (wanted('2')) {
    const Percentiles chanRtt = channelPingPong();
    std::printf("2 round trip channel to channel: p50 %.1f us (%.2fx raw %.1f us), p99 %.1f us (%.2fx raw %.1f us)\n",
                chanRtt.p50 / 1e3, chanRtt.p50 / rawRtt.p50, rawRtt.p50 / 1e3, chanRtt.p99 / 1e3,
                chanRtt.p99 / rawRtt.p99, rawRtt.p99 / 1e3);
    std::printf("  %s\n", telvo_bench::Usage::text(chanRtt.per, "round trip").c_str());
    }
    if (wanted('3')) {
    for (bool whereSent : {false, true}) {
    const Percentiles poolRtt = poolPingPong(whereSent);
    if (whereSent) std::printf("3b the same, both automata handling where their messages are sent:\n");
    std::printf(
        "3 round trip through both worker pools: p50 %.1f us (%.2fx raw), p99 %.1f us (%.2fx raw), "
        "p99.9 %.1f us (%.2fx raw %.1f us)\n",
        poolRtt.p50 / 1e3, poolRtt.p50 / rawRtt.p50, poolRtt.p99 / 1e3, poolRtt.p99 / rawRtt.p99, poolRtt.p999 / 1e3,
        poolRtt.p999 / rawRtt.p999, rawRtt.p999 / 1e3);
    std::printf("  %s\n", telvo_bench::Usage::text(poolRtt.per, "round trip").c_str());
    }
    }
    if (wanted('4')) {
    telvo_bench::Usage::Per onePer, eightPer;
    const double one = oneAutomataRate(1, onePer);
    const double eight = oneAutomataRate(kWorkers, eightPer);
    std::printf("4 messages to one automata: %d workers %.0f/s, 1 worker %.0f/s, ratio %.2f of 1 worker\n", kWorkers,
                eight, one, eight / one);
    std::printf("  %d workers: %s\n  1 worker:  %s\n", kWorkers, telvo_bench::Usage::text(eightPer, "message").c_str(),
                telvo_bench::Usage::text(onePer, "message").c_str());
    }
    return 0;
}
