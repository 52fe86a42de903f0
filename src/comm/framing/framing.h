#pragma once

// The packet pipe of one connection to a device, as every framing presents it: a bounded queue of
// received user messages with a reader over it, the request/response dialogue with retransmission
// that device requests use, the result codes of sending and receiving, and the stream manager
// that the streams of the connection share.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/concurrent_queue.h"

namespace telvo {

class Buffer;
class FramingStreamManagerC;
class Payload;

// One received user message.
struct FramingBuffer {
    std::vector<uint8_t> bytes;
    uint16_t tag = 0;
    uint32_t sequence = 0;  // the packet's 16-bit sequence number
};

// The reading side: the queue and the message being read. One reader at a time (the dialogue that
// holds the framing's turn, or the connection's receive), so the current message takes no lock.
class FramingInput {
public:
    typedef concurrent_queue_boost<FramingBuffer> queue_t;

    void init(const std::string& name);
    // Makes a message current when the current one is used up, waiting up to waitMs for one (a
    // stopped queue yields what it holds and never waits). `count` gets the bytes not yet read.
    bool available(unsigned* count, unsigned waitMs);
    void appendConcurrentQueueName(const std::string& text);

    std::shared_ptr<queue_t> queue;
    FramingBuffer current;
    size_t readPosition = 0;
    // Bytes of the messages in the queue (not the current one).
    std::atomic<size_t> queuedBytes{0};
};

class Framing {
public:
    enum result_t {
        OK = 0,
        NOTIFICATION = 1,
        NONE_AVAIL = 2,
        RECV_FAIL = 3,
        SEND_BUSY = 4,
        SEND_FAIL = 5,
        CLOSED = 6,
        ERR = 7,
        INV_OP = 8,
    };
    typedef std::vector<std::shared_ptr<Payload>> payloads_t;

    // Received user messages kept at most; the oldest goes first (logged and counted) when a peer
    // sends faster than the reader takes them.
    static constexpr unsigned defaultQueueLimit = 4096;
    // The same in bytes: whatever the count, a peer cannot make the client hold more than this
    // of its messages. The built-in value of the framingQueueMaxBytes setting, which each framing
    // reads when it is made.
    static constexpr size_t defaultQueueByteLimit = size_t(4) << 20;
    // An acknowledgement restarts a dialogue's wait, but all restarts together add at most this
    // many times its own wait.
    static constexpr unsigned maxAckExtensions = 4;

    Framing(const std::string& queuePrefix, const std::string& name, bool clientRole);
    virtual ~Framing();
    Framing(const Framing&) = delete;
    Framing& operator=(const Framing&) = delete;

    virtual int framingType() const = 0;
    virtual bool isUnique() const { return true; }
    virtual bool isTagSupported() const = 0;
    virtual bool isReliable() const { return false; }
    // 0 open, 1 closed.
    virtual int framingState() const = 0;
    virtual result_t framingClose() = 0;
    // Sends the bytes from the buffer's start to its position as one message. Without `internal`
    // only tag 0 and tags 0xF000-0xFFFF are accepted.
    virtual result_t send(const Buffer& buffer, uint16_t tag, bool internal, const payloads_t& payloads) = 0;
    virtual result_t send(const Buffer& buffer, uint16_t tag, bool internal, const std::shared_ptr<Payload>& payload);
    // One request with the given sequence number, or a new one when `sequenceIn` is null; `count`
    // is the transmission count (0 first, then 1, 2 ...). Base: INV_OP.
    virtual result_t sendWithSeq(const Buffer& buffer, uint16_t tag, const uint16_t* sequenceIn, uint8_t count,
                                 uint16_t& sequenceOut);
    // The request/response dialogue: the request is the buffer from start to position; the answer
    // replaces it. Waits on the receive side's signal, never by polling. Dialogues on one framing run
    // one after another, in the order they were asked for; the thread that ends one transmits the
    // next waiting request before that caller is even woken.
    virtual result_t sendRecvBody(Buffer& buffer, uint16_t& tag, uint32_t waitMs, uint32_t retransmitMs);
    // A pending peer notification, once, oldest first, with the tag and sequence number of the
    // packet that carried it. Base: none.
    virtual bool getAndResetNotification(uint32_t& code, uint16_t& tag, uint16_t& sequence);

    const std::string& name() const { return name_; }
    bool clientRole() const { return clientRole_; }
    bool isOpen() const { return framingState() == 0; }
    bool isClosed() const { return framingState() == 1; }

    // CLOSED, NONE_AVAIL or OK; see the reader rules in the implementation.
    result_t recv(Buffer& reader, uint16_t& tag, unsigned waitMs, uint32_t* sequence = nullptr);
    result_t getReceiveStatus(unsigned waitMs);

    result_t setLatestTrResult(result_t result) {
        latestTrResult_.store(result, std::memory_order_relaxed);
        return result;
    }
    result_t latestTrResult() const { return latestTrResult_.load(std::memory_order_relaxed); }
    void setLatestSeq(uint16_t sequence) { latestSeq_.store(sequence, std::memory_order_relaxed); }
    uint16_t getLatestSeq() const { return latestSeq_.load(std::memory_order_relaxed); }

    std::shared_ptr<FramingInput::queue_t> rcvdQueue() const { return input_.queue; }
    // The stream manager, made on first use. Has a guard of its own: the receive path asks for it
    // while holding the subclass's lock, which a dialogue takes under the dialogue mutex.
    std::shared_ptr<FramingStreamManagerC> getStreamManager();

    // Sends again while the result is SEND_BUSY and the wait has not passed, sleeping on the
    // framing's send-ready signal in between.
    result_t sendWait(const Buffer& buffer, unsigned waitMs, uint16_t tag, bool internal);
    // Waits until the framing signals that a send may succeed, or it closes, at most waitMs. Take
    // the token before the send attempt that came back busy, so that no signal is missed.
    uint64_t sendReadyToken();
    void waitSendReady(uint64_t token, unsigned waitMs);

    result_t sendRecv(uint8_t* bytes, unsigned capacity, unsigned requestLength, unsigned& receivedLength,
                      uint16_t& tag, uint32_t waitMs, uint32_t retransmitMs);
    result_t sendRecv(uint8_t* bytes, unsigned capacity, unsigned requestLength, unsigned& receivedLength,
                      uint32_t waitMs, uint32_t retransmitMs);
    result_t sendRecv(Buffer& buffer, uint32_t waitMs, uint32_t retransmitMs);

    void changeLogName(const std::string& name) { name_ = name; }
    void appendConcurrentQueueName(const std::string& text) { input_.appendConcurrentQueueName(text); }

    // Received messages dropped because the queue was full.
    uint64_t droppedReceived() const { return dropped_.load(std::memory_order_relaxed); }
    void setQueueLimit(unsigned limit) { queueLimit_.store(limit == 0 ? 1 : limit, std::memory_order_relaxed); }
    // A message larger than the limit is still kept, alone.
    void setQueueByteLimit(size_t bytes) { queueByteLimit_.store(bytes, std::memory_order_relaxed); }
    size_t queuedBytes() const { return input_.queuedBytes.load(std::memory_order_relaxed); }
    // Dialogues waiting for their turn behind the one that runs.
    size_t dialoguesWaiting();
    // How often waiting readers were woken for arrivals so far.
    uint64_t arrivalWakeUps() { return arrivalToken(); }

protected:
    // For subclasses: queue one received user message (dropping the oldest when full) and wake a
    // waiting dialogue; without `wake` the caller does (signalReceived) once it holds none of its
    // receive locks, which a woken dialogue would otherwise block on at once.
    void pushReceived(FramingBuffer&& message, bool wake = true);
    // Wakes a waiting dialogue: a notification arrived, or the queue was stopped.
    void signalReceived();
    // Wakes senders waiting for room.
    void signalSendReady();
    // Stops the queue and wakes every waiter.
    void stopReceiving();

private:
    struct DialogueTurn;
    class TurnHandOn;

    uint64_t arrivalToken();
    // Returns once the dialogue has the framing to itself (it may already have been transmitted).
    void awaitTurn(DialogueTurn& turn);
    // Ends the turn: the oldest waiting dialogue's first transmission is made here; its caller
    // is woken by what arrives next (or by its retransmission time), not by the hand-over.
    void passTurn() noexcept;
    // One transmission of the dialogue's request (the first when `count` is 0).
    void transmit(DialogueTurn& turn, uint8_t count);
    // Wakes a handed-on dialogue's caller for an arrival.
    void wakeHandedOn();
    bool waitForAnswer(uint64_t seen, std::chrono::steady_clock::time_point until);

    std::string name_;
    bool clientRole_;
    FramingInput input_;
    std::atomic<result_t> latestTrResult_{OK};
    std::atomic<uint16_t> latestSeq_{0};
    std::mutex streamManagerMutex_;
    std::shared_ptr<FramingStreamManagerC> streamManager_;
    // Serialises dialogues: whether one runs, and those waiting for their turn, oldest first.
    std::mutex turnMutex_;
    bool dialogueRunning_ = false;
    std::deque<DialogueTurn*> waitingTurns_;
    // A dialogue whose request the previous one transmitted and whose caller still sleeps: an
    // arrival wakes it directly (once), so that it is woken for its answer, not twice.
    DialogueTurn* handedOn_ = nullptr;
    std::atomic<bool> handedOnSleeping_{false};
    // The receive side's signal: a counter bumped on every arrival, under its own small mutex.
    std::mutex signalMutex_;
    std::condition_variable received_;
    std::condition_variable sendReady_;
    uint64_t arrivals_ = 0;
    uint64_t sendReadyCount_ = 0;
    std::atomic<unsigned> queueLimit_{defaultQueueLimit};
    std::atomic<size_t> queueByteLimit_{defaultQueueByteLimit};
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace telvo
