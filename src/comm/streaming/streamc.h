#pragma once

// One reliable byte stream over a framing: it embeds one engine record, feeds it the packets the
// framing's stream manager routes to its tag, sends what the engine asks for through the framing
// and drives the engine's timers with one timer on the shared io service. Application handlers
// always run on that io service, never on the caller's thread and never under the stream's lock:
// a read or write that a receiving turn or a timer run completes has its handler run right there,
// on the io thread that did the work (within its send batch), instead of waking another one.

#include "comm/streaming/stream_engine_host.h"
#include "comm/streaming/streaming_interface.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace telvo {

class Framing;
class Packet;
class Payload;
struct FramingStreamConfig;

class StreamC : public StreamingInterface,
                public StreamEngineHost,
                public std::enable_shared_from_this<StreamC> {
public:
    // Makes the stream of one tag of the framing (which must not be empty), registers it for the
    // engine's callbacks and files it with the framing's stream manager. Sends nothing.
    static std::shared_ptr<StreamC> create(const std::shared_ptr<Framing>& framing, uint16_t tag);
    
    // Opens as initiator: the SYN leaves on the first timer run, right after this returns. False,
    // and nothing sent, when the stream was aborted or released before.
    bool open(const FramingStreamConfig& cfg);
    // Waits as acceptor with these parameters: the next SYN put to the stream opens it.
    void listen(const FramingStreamConfig& cfg);
    // For a stream in the acceptor role: `settled` is posted once, when the stream reaches the
    // open state or when it ends before that.
    void whenSettled(std::function<void()> settled);
    // One received stream packet of this stream's tag, in arrival order.
    void put(const std::shared_ptr<Packet>& packet);

    int send(const void* data, std::size_t size, std::size_t& sent) override;
    int recv(void* buffer, std::size_t size, std::size_t& received) override;
    void asyncReadSome(void* buffer, std::size_t size, IoHandler handler) override;
    void asyncWriteSome(const void* data, std::size_t size, IoHandler handler) override;
    void asyncWriteAll(const void* data, std::size_t size, IoHandler handler) override;
    void asyncClose(CloseHandler handler) override;
    bool available() override;
    bool close() override;
    bool forceClose() override;
    bool closeWrite() override;
    bool isOpen() override;
    bool isClosed() override;
    bool isWriteable() override;
    bool endAcknowledged() override;
    void release() override;
    uint16_t getTag() override { return tag_; }

    // The engine's statistics of this stream.
    telvo_stream_statistics statistics();
    // Bytes of receive buffers the stream holds now: the data received and not yet read.
    std::size_t receiveBufferBytes();

    // The engine's callbacks; called under the stream's lock from within engine calls.
    telvo_stream_s* engineRecord() override { return &record_; }
    bool buildAndSendPacket(uint8_t type, uint32_t seq, const uint8_t* options, uint16_t optionsLength,
                            const uint8_t* data, uint16_t size, const telvo_stream_sack_data* sack) override;
    void accept() override;
    void reset() override {}
    bool initBuffers() override;
    bool isConnectionReliable() override;

    ~StreamC() override;
    StreamC(const StreamC&) = delete;
    StreamC& operator=(const StreamC&) = delete;

private:
    struct Timer;
    typedef std::unique_lock<std::mutex> Lock;

    StreamC(const std::shared_ptr<Framing>& framing, uint16_t tag);
    static void selfDestruct(StreamC* stream);

    void startTimer(Lock& lock);
    void onTimedEvent(bool aborted);
    void waitTimer();
    void resetStreamPulse();
    void updateTimeOut();
    void checkTimersAndEvents();
    void checkEvents();
    // Under the lock: serve the pending read or write now, when the engine has something for it.
    void readSomeData();
    void writeSomeData();
    // Hands the pending handler its outcome and forgets it: kept for the io thread whose turn
    // collects completions, else posted.
    void complete(IoHandler& pending, utelvo_stream_hint hint, std::size_t n);
    // With the lock held, on an io thread at the end of its turn or timer run: runs the collected
    // completions without the lock (those their handlers make too, a bounded number of rounds),
    // posts what is left and stops collecting. Returns with the lock held.
    void runCompletions(Lock& lock);
    void freeBuffers();
    bool readWindow(const uint8_t* bytes, unsigned length, telvo_win_info& info);
    bool holdAcknowledgement(uint8_t type, uint16_t optionsLength, uint16_t size, const telvo_stream_sack_data* sack);
    void afterTurn();
    void endOfTurn();
    // Under the lock: false (logged) for a window that names another stream's ids.
    bool ownWindow(const telvo_win_info& info) const;

    telvo_stream_s record_{};
    const uint16_t tag_;
    std::mutex mutex_;
    std::vector<telvo_stream_xmit_segment> xmitSegments_;
    std::vector<telvo_stream_recv_segment> recvSegments_;
    std::weak_ptr<Framing> framing_;
    // The payloads of the packet being sent, under the lock (kept for its capacity).
    std::vector<std::shared_ptr<Payload>> sendPayloads_;
    bool stopped_ = false;
    // A received packet is being handed to the engine: a bare acknowledgement is held back and
    // the pending read and write wait for the end of the turn.
    bool receiving_ = false;
    bool ackHeld_ = false;
    bool turnEndScheduled_ = false;
    bool timerRunning_ = false;
    std::unique_ptr<Timer> timer_;
    uint64_t nextEvent_ = 0;

    IoHandler readHandler_;
    void* readBuffer_ = nullptr;
    std::size_t readSize_ = 0;
    IoHandler writeHandler_;
    const void* writeData_ = nullptr;
    std::size_t writeSize_ = 0;
    CloseHandler closeHandler_;
    struct Completion {
        IoHandler handler;
        utelvo_stream_hint hint;
        std::size_t n;
    };
    // While an io thread's turn or timer run is on, completions are collected here for it.
    bool collecting_ = false;
    std::vector<Completion> completed_;
    std::function<void()> settled_;
};

}  // namespace telvo
