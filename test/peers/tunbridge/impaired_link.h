#pragma once

// Two network namespaces joined by the TUN bridge, and transfers across them with kernel TCP and
// with the stream, for the netns tests and the benchmark. Root only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace telvo::tunbridge {

class ImpairedLink {
public:
    static constexpr const char* addressA = "10.77.0.1";
    static constexpr const char* addressB = "10.77.0.2";

    // Impairments in the bridge's "name=value,..." form, one per direction.
    static std::unique_ptr<ImpairedLink> create(const std::string& aToB, const std::string& bToA, uint64_t seed,
                                                std::string& whyNot);
    ~ImpairedLink();

    // Runs fn on a thread inside namespace A (or B) and waits for it.
    void runIn(bool inA, const std::function<void()>& fn);
    // Runs both at once, each in its namespace, and waits for both.
    void runBoth(const std::function<void()>& inA, const std::function<void()>& inB);
    // Starts fn on a thread inside namespace A (or B); the caller joins it.
    std::thread startIn(bool inA, std::function<void()> fn);
    // Moves the calling thread into namespace A (or B): threads it starts afterwards, and the
    // sockets they open, are there too. False when it could not.
    bool enter(bool inA);
    // The name of namespace A (or B), for "ip netns exec".
    const std::string& name(bool inA) const { return inA ? nsA_ : nsB_; }

private:
    ImpairedLink() = default;
    std::string nsA_, nsB_, nsBridge_;
    int bridgePid_ = -1;
};

struct TransferResult {
    bool intact = false;
    double seconds = 0;
    uint64_t bytes = 0;
    std::string failure;
    // The sending stream's engine counters, for the stream transfers.
    std::string counters;
    double megabitsPerSecond() const { return seconds > 0 ? bytes * 8 / seconds / 1e6 : 0; }
    // Until the receiving application had the last byte (TCP: its end of data, which comes with
    // the last segment); `seconds` runs on to the end of the transfer as the side measuring sees it.
    double dataSeconds = 0;
    double dataMegabitsPerSecond() const { return dataSeconds > 0 ? bytes * 8 / dataSeconds / 1e6 : 0; }
};

// A kernel TCP flow across the link that sends until it is stopped, to share the bridge with
// another transfer. `received` counts what the receiving side has read so far.
class TcpFlow {
public:
    TcpFlow(ImpairedLink& link, bool fromA, uint16_t port);
    ~TcpFlow() { stop(); }
    TcpFlow(const TcpFlow&) = delete;
    TcpFlow& operator=(const TcpFlow&) = delete;

    bool listening() const { return listener_ >= 0; }
    uint64_t received() const { return received_; }
    void stop();

private:
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> received_{0};
    std::thread sender_, receiver_;
};

// `bytes` from A to B (or B to A) over kernel TCP, checked byte for byte at the receiver.
TransferResult tcpTransfer(ImpairedLink& link, uint64_t bytes, bool fromA);
// The same over a stream between UDP framings of the two namespaces; B serves as the device.
TransferResult streamTransfer(ImpairedLink& link, uint64_t bytes, bool fromA);

}  // namespace telvo::tunbridge
