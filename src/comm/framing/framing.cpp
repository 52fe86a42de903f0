#include "comm/framing/framing.h"

#include <algorithm>
#include <cstring>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/framing_stream_manager.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(FRAMING);

namespace telvo {

namespace {
typedef std::chrono::steady_clock Clock;

Clock::time_point after(Clock::time_point from, uint64_t ms) { return from + std::chrono::milliseconds(ms); }
}  // namespace

void FramingInput::init(const std::string& name) {
    queue = std::make_shared<queue_t>(name);
    current = FramingBuffer();
    readPosition = 0;
    queuedBytes = 0;
}

bool FramingInput::available(unsigned* count, unsigned waitMs) {
    if (readPosition < current.bytes.size()) {
        if (count != nullptr) *count = static_cast<unsigned>(current.bytes.size() - readPosition);
        return true;
    }
    if (!queue->try_pop(current, waitMs)) return false;
    queuedBytes.fetch_sub(current.bytes.size(), std::memory_order_relaxed);
    readPosition = 0;
    if (count != nullptr) *count = static_cast<unsigned>(current.bytes.size());
    return true;
}

void FramingInput::appendConcurrentQueueName(const std::string& text) {
    if (queue) queue->addToName(text);
}

Framing::Framing(const std::string& queuePrefix, const std::string& name, bool clientRole)
    : name_(name), clientRole_(clientRole) {
    input_.init(queuePrefix + name);
    // Before start-up has read the configuration file (tests, tools) the built-in bound holds.
    setQueueByteLimit(Configuration::instance->framingQueueMaxBytes(!Configuration::valid()));
}

Framing::~Framing() {
    std::shared_ptr<FramingStreamManagerC> manager;
    {
        std::lock_guard<std::mutex> lock(streamManagerMutex_);
        manager.swap(streamManager_);
    }
    if (manager) manager->stop();
}

Framing::result_t Framing::send(const Buffer& buffer, uint16_t tag, bool internal,
                                const std::shared_ptr<Payload>& payload) {
    payloads_t list;
    if (payload) list.push_back(payload);
    return send(buffer, tag, internal, list);
}

Framing::result_t Framing::sendWithSeq(const Buffer&, uint16_t, const uint16_t*, uint8_t, uint16_t&) { return INV_OP; }

bool Framing::getAndResetNotification(uint32_t&, uint16_t&, uint16_t&) { return false; }

Framing::result_t Framing::recv(Buffer& reader, uint16_t& tag, unsigned waitMs, uint32_t* sequence) {
    if ((isClosed() || input_.queue->stopped()) && !input_.available(nullptr, 0)) return CLOSED;
    if (!input_.available(nullptr, waitMs)) {
        // A close while waiting ends the wait: report it rather than an empty wait.
        if (isClosed() || input_.queue->stopped()) return input_.available(nullptr, 0) ? recv(reader, tag, 0, sequence) : CLOSED;
        return NONE_AVAIL;
    }
    tag = input_.current.tag;
    if (sequence != nullptr) *sequence = input_.current.sequence & 0xFFFF;
    const size_t left = input_.current.bytes.size() - input_.readPosition;
    if (left == 0) return OK;
    const size_t n = std::min<size_t>(left, reader.size());
    if (n > 0) std::memcpy(reader.start(), input_.current.bytes.data() + input_.readPosition, n);
    reader.goTo(reader.start() + n);
    input_.readPosition += n;
    return OK;
}

Framing::result_t Framing::getReceiveStatus(unsigned waitMs) {
    if (isClosed() && !input_.available(nullptr, waitMs)) return CLOSED;
    if (input_.queue->stopped() && !input_.available(nullptr, waitMs)) return CLOSED;
    const result_t latest = latestTrResult();
    if (latest != OK && latest != NONE_AVAIL) return latest;
    return input_.available(nullptr, waitMs) ? OK : NONE_AVAIL;
}

std::shared_ptr<FramingStreamManagerC> Framing::getStreamManager() {
    std::lock_guard<std::mutex> lock(streamManagerMutex_);
    if (!streamManager_) streamManager_ = FramingStreamManagerCFactory::create(name_, clientRole_);
    return streamManager_;
}

uint64_t Framing::sendReadyToken() {
    std::lock_guard<std::mutex> lock(signalMutex_);
    return sendReadyCount_;
}

void Framing::waitSendReady(uint64_t token, unsigned waitMs) {
    std::unique_lock<std::mutex> lock(signalMutex_);
    sendReady_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return sendReadyCount_ != token; });
}

Framing::result_t Framing::sendWait(const Buffer& buffer, unsigned waitMs, uint16_t tag, bool internal) {
    const Clock::time_point deadline = after(Clock::now(), waitMs);
    for (;;) {
        const uint64_t token = sendReadyToken();
        const result_t res = send(buffer, tag, internal, std::shared_ptr<Payload>());
        if (res != SEND_BUSY) return res;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return res;
        waitSendReady(token, static_cast<unsigned>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    }
}

void Framing::signalSendReady() {
    {
        std::lock_guard<std::mutex> lock(signalMutex_);
        ++sendReadyCount_;
    }
    sendReady_.notify_all();
}

void Framing::signalReceived() {
    {
        std::lock_guard<std::mutex> lock(signalMutex_);
        ++arrivals_;
    }
    received_.notify_all();
    wakeHandedOn();
}

void Framing::pushReceived(FramingBuffer&& message, bool wake) {
    const auto& queue = input_.queue;
    const unsigned limit = queueLimit_.load(std::memory_order_relaxed);
    const size_t byteLimit = queueByteLimit_.load(std::memory_order_relaxed);
    const size_t size = message.bytes.size();
    // One pusher at a time (the receive path); the reader only makes the queue shorter.
    while (queue->size() >= limit || (input_.queuedBytes.load(std::memory_order_relaxed) + size > byteLimit &&
                                      queue->size() > 0)) {
        FramingBuffer oldest;
        if (!queue->cleanup_pop(oldest)) break;
        input_.queuedBytes.fetch_sub(oldest.bytes.size(), std::memory_order_relaxed);
        const uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
        TLOG_WARN << name_ << " received queue full (" << limit << " messages, " << byteLimit
                  << " bytes), dropped the oldest message, tag " << oldest.tag << " seq " << oldest.sequence << " ("
                  << n << " dropped)";
    }
    input_.queuedBytes.fetch_add(size, std::memory_order_relaxed);
    queue->push(message);
    if (wake) signalReceived();
}

void Framing::stopReceiving() {
    input_.queue->stop();
    signalReceived();
    signalSendReady();
}

uint64_t Framing::arrivalToken() {
    std::lock_guard<std::mutex> lock(signalMutex_);
    return arrivals_;
}

bool Framing::waitForAnswer(uint64_t seen, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(signalMutex_);
    return received_.wait_until(lock, until, [&] { return arrivals_ != seen; });
}

// One dialogue, from the moment it asks for the framing until it returns. Lives on its caller's
// stack; while it waits for its turn, the framing's queue points to it.
struct Framing::DialogueTurn {
    DialogueTurn(const Buffer& buffer, uint16_t tag, uint32_t waitMs, uint32_t retransmitMs)
        : request(buffer.start(), buffer.getPos()), tag(tag), waitMs(waitMs), retransmitMs(retransmitMs) {}

    std::vector<uint8_t> request;
    const uint16_t tag;
    const uint32_t waitMs;
    const uint32_t retransmitMs;
    // Set by whoever transmits (the caller, or the thread that ended the previous dialogue, for
    // the first transmission); read by the caller once it has the turn.
    bool started = false;
    result_t sent = OK;
    uint16_t sequence = 0;
    bool sequenced = false;
    Clock::time_point begin;
    Clock::time_point transmission;
    // Under the framing's turn mutex: the framing belongs to this dialogue; something arrived
    // since its request was handed on.
    bool granted = false;
    bool arrived = false;
    std::condition_variable grantedSignal;
};

// Hands the framing on however the dialogue ends.
class Framing::TurnHandOn {
public:
    explicit TurnHandOn(Framing& framing) : framing_(framing) {}
    ~TurnHandOn() { framing_.passTurn(); }
    TurnHandOn(const TurnHandOn&) = delete;
    TurnHandOn& operator=(const TurnHandOn&) = delete;

private:
    Framing& framing_;
};

void Framing::awaitTurn(DialogueTurn& turn) {
    std::unique_lock<std::mutex> lock(turnMutex_);
    if (!dialogueRunning_) {
        dialogueRunning_ = true;
        return;
    }
    waitingTurns_.push_back(&turn);
    for (;;) {
        if (turn.granted) {
            // Handed on with its request out: there is nothing to do before something arrives or
            // the request is due again. A failed transmission is reported at once.
            const bool due = turn.sent != OK || turn.arrived || Clock::now() >= turn.transmission;
            if (due) break;
            turn.grantedSignal.wait_until(lock, turn.transmission);
        } else if (turn.retransmitMs == 0) {
            turn.grantedSignal.wait(lock);
        } else {
            // A hand-over does not wake it; looking again after one interval at the latest means
            // that it is never woken later than its request becomes due.
            turn.grantedSignal.wait_for(lock, std::chrono::milliseconds(turn.retransmitMs));
        }
    }
    handedOn_ = nullptr;
    handedOnSleeping_ = false;
}

void Framing::wakeHandedOn() {
    if (!handedOnSleeping_.load()) return;
    std::lock_guard<std::mutex> lock(turnMutex_);
    if (handedOn_ == nullptr || handedOn_->arrived) return;
    handedOn_->arrived = true;
    // Under the lock: once it runs on, the turn (and its signal) may be gone.
    if (handedOn_->granted) handedOn_->grantedSignal.notify_one();
}

size_t Framing::dialoguesWaiting() {
    std::lock_guard<std::mutex> lock(turnMutex_);
    return waitingTurns_.size();
}

void Framing::passTurn() noexcept {
    DialogueTurn* next = nullptr;
    {
        std::lock_guard<std::mutex> lock(turnMutex_);
        if (waitingTurns_.empty()) {
            dialogueRunning_ = false;
            return;
        }
        next = waitingTurns_.front();
        waitingTurns_.pop_front();
        // From here an arrival (its answer may come before the hand-over is finished) is noted
        // on the next dialogue.
        handedOn_ = next;
        handedOnSleeping_ = true;
    }
    // The next request leaves now, so that its round trip and its caller's wake-up overlap
    // instead of following each other. Its answer is read only by its own caller, after this.
    try {
        transmit(*next, 0);
    } catch (...) {
        next->started = true;
        next->sent = ERR;
    }
    // Signalled under the lock: once `granted` is seen the turn (and its signal) may be gone. The
    // caller wakes now only when it has something to do already; otherwise an arrival wakes it.
    std::lock_guard<std::mutex> lock(turnMutex_);
    next->granted = true;
    if (next->sent != OK || next->arrived || next->retransmitMs == 0) next->grantedSignal.notify_one();
}

void Framing::transmit(DialogueTurn& turn, uint8_t count) {
    if (count == 0) {
        // Whatever was pending before this request left answers an earlier one (a late or
        // duplicated reply): it must not end this dialogue.
        uint32_t code = 0;
        uint16_t staleTag = 0, staleSequence = 0;
        while (getAndResetNotification(code, staleTag, staleSequence)) {
            TLOG_TRACE << name_ << " drop stale notification " << code << " seq: " << staleSequence;
        }
        turn.begin = Clock::now();
        TLOG_TRACE << name_ << " transmitting request t=" << turn.tag << " (" << turn.waitMs << "," << turn.retransmitMs
                   << ")";
    } else {
        TLOG_TRACE << name_ << " retransmitting request, s=" << turn.sequence << " (" << unsigned(count) << ")";
    }
    turn.started = true;
    turn.transmission = after(Clock::now(), turn.retransmitMs);
    Buffer copy(turn.request.data(), static_cast<unsigned>(turn.request.size()));
    copy.goTo(copy.end());
    uint16_t used = 0;
    turn.sent = sendWithSeq(copy, turn.tag, turn.sequenced ? &turn.sequence : nullptr, count, used);
    if (turn.sent == OK) {
        turn.sequence = used;
        turn.sequenced = true;
    }
}

Framing::result_t Framing::sendRecvBody(Buffer& buffer, uint16_t& tag, uint32_t waitMs, uint32_t retransmitMs) {
    if (waitMs < retransmitMs || retransmitMs < 1) retransmitMs = waitMs;
    DialogueTurn turn(buffer, tag, waitMs, retransmitMs);
    awaitTurn(turn);
    const TurnHandOn handOn(*this);
    if (!turn.started) transmit(turn, 0);

    // Acknowledgements restart the wait, never beyond this point.
    const Clock::time_point hardLimit = after(turn.begin, uint64_t(waitMs) * (1 + maxAckExtensions));
    Clock::time_point overall = after(turn.begin, waitMs);
    for (uint8_t count = 0;; ++count) {
        if (count > 0) transmit(turn, count);
        if (turn.sent != OK && turn.sent != SEND_BUSY) {
            TLOG_TRACE << name_ << " send() failed, res == " << turn.sent;
            return turn.sent;
        }
        for (;;) {
            const uint64_t seen = arrivalToken();
            uint32_t code = 0;
            uint16_t noteTag = 0, noteSequence = 0;
            while (getAndResetNotification(code, noteTag, noteSequence)) {
                // A notification answers the request whose number it carries, no other.
                if (!turn.sequenced || noteSequence != turn.sequence) {
                    TLOG_TRACE << name_ << " drop notification " << code << " with seq: " << noteSequence
                               << ", expect: " << turn.sequence;
                    continue;
                }
                tag = noteTag;
                if (code == 3) {
                    overall = std::max(overall, std::min(after(Clock::now(), waitMs), hardLimit));
                    TLOG(LogMask::trffc) << name_ << " notification: ACK";
                    continue;
                }
                TLOG(LogMask::trffc) << name_ << " Notification: " << code;
                buffer.reset();
                OBuffer out(buffer.start(), buffer.size());
                if (!out.write(code)) return ERR;
                buffer.goTo(buffer.start() + 4);
                return NOTIFICATION;
            }
            Buffer reader(buffer.start(), buffer.size());
            uint32_t received = 0;
            uint16_t receivedTag = 0;
            const result_t got = recv(reader, receivedTag, 0, &received);
            if (got == OK) {
                tag = receivedTag;
                // The answer comes on the request's tag with the request's number; data of another
                // tag that happens to carry the number is not it.
                if (turn.sequenced && received == turn.sequence && receivedTag == turn.tag) {
                    setLatestSeq(turn.sequence);
                    buffer.goTo(buffer.start() + reader.used());
                    TLOG_TRACE << name_ << " sendRecv() succeeded";
                    return OK;
                }
                TLOG_TRACE << name_ << " drop received packet with seq: " << received << ", expect: " << turn.sequence
                           << " (tag " << receivedTag << ", expect: " << turn.tag << ")";
                continue;
            }
            if (got != NONE_AVAIL && tag != 3) {
                TLOG_TRACE << name_ << " recv() failed, res == " << got;
                return got;
            }
            const Clock::time_point now = Clock::now();
            if (now >= overall) {
                TLOG_TRACE << name_ << " sendRecv() timeout  millisecXmit " << retransmitMs << " msecWait " << waitMs;
                return NONE_AVAIL;
            }
            if (now >= turn.transmission) break;
            waitForAnswer(seen, std::min(overall, turn.transmission));
        }
    }
}

Framing::result_t Framing::sendRecv(uint8_t* bytes, unsigned capacity, unsigned requestLength,
                                    unsigned& receivedLength, uint16_t& tag, uint32_t waitMs, uint32_t retransmitMs) {
    receivedLength = 0;
    if (bytes == nullptr || requestLength > capacity) return ERR;
    Buffer buffer(bytes, capacity);
    buffer.goTo(bytes + requestLength);
    const result_t res = sendRecvBody(buffer, tag, waitMs, retransmitMs);
    if (res == OK || res == NOTIFICATION) receivedLength = buffer.used();
    TLOG_TRACE << name_ << " Framing::sendRecv() res == " << res << "  recvLen=" << receivedLength;
    return res;
}

Framing::result_t Framing::sendRecv(uint8_t* bytes, unsigned capacity, unsigned requestLength,
                                    unsigned& receivedLength, uint32_t waitMs, uint32_t retransmitMs) {
    uint16_t tag = 0;
    return sendRecv(bytes, capacity, requestLength, receivedLength, tag, waitMs, retransmitMs);
}

Framing::result_t Framing::sendRecv(Buffer& buffer, uint32_t waitMs, uint32_t retransmitMs) {
    uint16_t tag = 0;
    return Framing::sendRecvBody(buffer, tag, waitMs, retransmitMs);
}

}  // namespace telvo
