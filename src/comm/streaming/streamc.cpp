#include "comm/streaming/streamc.h"

#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/streaming/framing_stream_manager_impl.h"
#include "comm/framing/telvo_error.h"
#include "comm/framing/transceiver.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadsack.h"
#include "comm/packet/payloadwindow.h"
#include "comm/streaming/stream_singleton.h"
#include "comm/streaming/streamc_error.h"
#include "util/buffer.h"
#include "util/buffer_pool.h"
#include "util/topic/telvo_io_service.h"
#include "utelvo/utelvo_stream_host.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

TELVO_LOG_MODULE(STREAM);

namespace telvo {

namespace {

constexpr int64_t idlePulseMs = 5000;
constexpr int64_t longestPulseMs = 5500;
constexpr int64_t fallbackPulseMs = 100;

boost::asio::io_context& streamIo() { return TelvoIoServiceSingleton::instance(); }

// The payload of a type, directly in the packet or inside its CRYPTO payload.
std::shared_ptr<Payload> findPayload(const Packet& packet, Payload::type_t type) {
    return packet.getPayload(type);
}

}  // namespace

struct StreamC::Timer {
    Timer() : timer(streamIo()) {}
    boost::asio::steady_timer timer;
};

std::shared_ptr<StreamC> StreamC::create(const std::shared_ptr<Framing>& framing, uint16_t tag) {
    TLOG_TRACE << "Creating streamc with tag " << tag;
    std::shared_ptr<StreamC> stream(new StreamC(framing, tag), &StreamC::selfDestruct);
    StreamSingleton::accessInstance()->add(stream);
    if (auto manager = FramingStreamManagerImpl::of(framing)) manager->addStream(stream);
    return stream;
}

StreamC::StreamC(const std::shared_ptr<Framing>& framing, uint16_t tag)
    : tag_(tag), framing_(framing), timer_(new Timer) {
    utelvo_stream_init_data_structure(&record_);
    record_.streamTag = tag;
}

StreamC::~StreamC() {
    timer_->timer.cancel();
    // Returns the segments the engine still holds (send segments not yet acknowledged, receive
    // buffers with data the application did not read).
    telvo_stream_tcb_release(&record_);
    freeBuffers();
}

void StreamC::selfDestruct(StreamC* stream) {
    StreamSingleton::accessInstance()->remove(&stream->record_);
    if (auto framing = stream->framing_.lock()) {
        if (auto manager = FramingStreamManagerImpl::of(framing)) manager->removeStream(stream->tag_, stream);
    }
    delete stream;
}

void StreamC::freeBuffers() {
    for (auto& r : recvSegments_) {
        if (r.data) utelvo_stream_free_recv_segment(r.data);
        r.data = nullptr;
    }
    recvSegments_.clear();
    xmitSegments_.clear();
    record_.tcb.recvBuffers = nullptr;
    record_.tcb.xmitBuffers = nullptr;
}

bool StreamC::initBuffers() {
    freeBuffers();
    const telvo_stream_config& cfg = record_.tcb.cfg;
    xmitSegments_.assign(cfg.xmitWinSize, telvo_stream_xmit_segment{});
    // Receive slots start without buffers: the engine takes one when a segment arrives for the
    // slot and gives it back once the application has read it, so an open stream costs memory
    // for the data it holds, not 1,000 x 1,400 bytes for its window.
    recvSegments_.assign(cfg.recvWinSize, telvo_stream_recv_segment{});
    record_.tcb.xmitBuffers = xmitSegments_.data();
    record_.tcb.recvBuffers = recvSegments_.data();
    return true;
}

bool StreamC::isConnectionReliable() {
    auto framing = framing_.lock();
    return framing && framing->isReliable();
}

bool StreamC::open(const FramingStreamConfig& cfg) {
    TLOG_TRACE << "StreamC::open";
    Lock lock(mutex_);
    // Aborted or released before its SYN could leave (it waited for a place): it stays ended.
    if (stopped_ || utelvo_stream_is_closed(&record_)) return false;
    initStreamConfig(record_, cfg);
    telvo_stream_tcb_open(&record_);
    startTimer(lock);
    return true;
}

void StreamC::listen(const FramingStreamConfig& cfg) {
    Lock lock(mutex_);
    initStreamConfig(record_, cfg);
    startTimer(lock);
}

void StreamC::whenSettled(std::function<void()> settled) {
    Lock lock(mutex_);
    settled_ = std::move(settled);
}

void StreamC::accept() {
    if (settled_) {
        boost::asio::post(streamIo(), std::move(settled_));
        settled_ = nullptr;
    }
}

void StreamC::startTimer(Lock&) {
    if (timerRunning_ || stopped_) return;
    timerRunning_ = true;
    nextEvent_ = telvoGetStamp();
    timer_->timer.expires_after(std::chrono::milliseconds(0));
    waitTimer();
}

void StreamC::waitTimer() {
    std::shared_ptr<StreamC> self = shared_from_this();
    timer_->timer.async_wait([self](const boost::system::error_code& error) {
        self->onTimedEvent(error == boost::asio::error::operation_aborted);
    });
}

void StreamC::onTimedEvent(bool aborted) {
    SendBatch sends;
    Lock lock(mutex_);
    collecting_ = true;
    telvo_stream_tcb_check_xmit(&record_, true, false);
    checkEvents();
    if (stopped_) {
        timerRunning_ = false;
    } else {
        if (!aborted) {
            nextEvent_ = telvoGetStamp() + idlePulseMs;
            telvo_stream_tcb_update_next_event(&record_, &nextEvent_);
            resetStreamPulse();
        }
        waitTimer();
    }
    runCompletions(lock);
}

// Moves the timer's expiry to the next-event stamp; the outstanding wait then completes as
// aborted and waits again for the new expiry.
void StreamC::resetStreamPulse() {
    int64_t d = telvoStampDiff(nextEvent_, telvoGetStamp());
    if (d < 0) {
        TLOG_ERROR << "negative timeout " << d << "ms changing timeout to 100ms";
        d = fallbackPulseMs;
    } else if (d > longestPulseMs) {
        TLOG_ERROR << "timeout too large " << d << " setting timeout to 100ms";
        d = fallbackPulseMs;
    }
    timer_->timer.expires_after(std::chrono::milliseconds(d));
}

void StreamC::updateTimeOut() {
    if (!timerRunning_ || stopped_) return;
    uint64_t candidate = telvoGetStamp() + idlePulseMs;
    telvo_stream_tcb_update_next_event(&record_, &candidate);
    if (telvoStampLess(candidate, nextEvent_)) {
        nextEvent_ = candidate;
        resetStreamPulse();
    }
}

void StreamC::checkTimersAndEvents() {
    updateTimeOut();
    checkEvents();
}

// The pending read and write are served here, on the thread that made the event and under the
// lock, instead of in a handler posted for every event: only their completions are posted.
// Events of received packets are served at the end of the receiving turn, once for a burst.
void StreamC::checkEvents() {
    uint8_t events = record_.events;
    record_.events = 0;
    const uint8_t readable = TELVO_STREAM_EV_READABLE | TELVO_STREAM_EV_RECV_END;
    const uint8_t writable = TELVO_STREAM_EV_WRITABLE | TELVO_STREAM_EV_SEND_CLOSING;
    if (receiving_ && !(events & TELVO_STREAM_EV_CLOSED)) {
        if (((events & readable) && readHandler_) || ((events & writable) && writeHandler_)) afterTurn();
        return;
    }
    if (events & readable) readSomeData();
    if (events & writable) writeSomeData();
    if (events & TELVO_STREAM_EV_CLOSED) {
        accept();
        writeSomeData();
        readSomeData();
        if (closeHandler_) {
            boost::asio::post(streamIo(), [h = std::move(closeHandler_)]() { h(make_error_code(err_success)); });
            closeHandler_.clear();
        }
    }
}

void StreamC::asyncReadSome(void* buffer, std::size_t size, IoHandler handler) {
    Lock lock(mutex_);
    readBuffer_ = buffer;
    readSize_ = size;
    readHandler_ = std::move(handler);
    readSomeData();
}

void StreamC::readSomeData() {
    if (!readHandler_) return;
    utelvo_stream_hint hint = UTELVO_STREAM_OK;
    std::size_t n = utelvo_stream_read_buf(&record_, readBuffer_, readSize_, &hint);
    // Consuming data may open the receive window, which the engine then announces.
    if (n != 0 || hint != UTELVO_STREAM_OK) complete(readHandler_, hint, n);
}

void StreamC::asyncWriteSome(const void* data, std::size_t size, IoHandler handler) {
    if (size == 0) {
        boost::asio::post(streamIo(), [h = std::move(handler)]() { h(make_error_code(UTELVO_STREAM_OK), 0); });
        return;
    }
    SendBatch sends;
    Lock lock(mutex_);
    writeData_ = data;
    writeSize_ = size;
    writeHandler_ = std::move(handler);
    writeSomeData();
}

void StreamC::writeSomeData() {
    if (!writeHandler_) return;
    utelvo_stream_hint hint = UTELVO_STREAM_OK;
    std::size_t n = utelvo_stream_write(&record_, writeData_, writeSize_, &hint);
    // New segments may be sent at once.
    if (n != 0 || hint != UTELVO_STREAM_OK) complete(writeHandler_, hint, n);
}

void StreamC::complete(IoHandler& pending, utelvo_stream_hint hint, std::size_t n) {
    if (collecting_) {
        completed_.push_back(Completion{std::move(pending), hint, n});
    } else {
        boost::asio::post(streamIo(), [h = std::move(pending), hint, n]() { h(make_error_code(hint), unsigned(n)); });
    }
    pending.clear();
    checkTimersAndEvents();
}

void StreamC::runCompletions(Lock& lock) {
    // A handler that at once starts the next operation, which completes at once again, keeps
    // this thread for a few rounds at most; the rest goes to the io service.
    constexpr unsigned rounds = 16;
    for (unsigned i = 0; i < rounds && !completed_.empty(); ++i) {
        std::vector<Completion> now;
        now.swap(completed_);
        lock.unlock();
        for (Completion& c : now) {
            try {
                c.handler(make_error_code(c.hint), unsigned(c.n));
            } catch (const std::exception& e) {
                TLOG_ERROR << "Stream handler failed: " << e.what();
            } catch (...) {
                TLOG_ERROR << "Stream handler failed";
            }
            // What the handler holds is let go here, outside the lock.
            c.handler.clear();
        }
        lock.lock();
    }
    collecting_ = false;
    for (Completion& c : completed_) {
        boost::asio::post(streamIo(), [h = std::move(c.handler), hint = c.hint, n = c.n]() {
            h(make_error_code(hint), unsigned(n));
        });
    }
    completed_.clear();
}

void StreamC::asyncWriteAll(const void* data, std::size_t size, IoHandler handler) {
    if (size == 0) {
        boost::asio::post(streamIo(), [h = std::move(handler)]() { h(boost::system::error_code(), 0); });
        return;
    }
    struct Step {
        static void next(const std::shared_ptr<StreamC>& self, const uint8_t* data, std::size_t size,
                         std::size_t done, IoHandler handler) {
            self->asyncWriteSome(data + done, size - done,
                                 [self, data, size, done, handler](const boost::system::error_code& error,
                                                                   unsigned n) {
                                     std::size_t total = done + n;
                                     if (!error && total < size) {
                                         next(self, data, size, total, handler);
                                     } else {
                                         handler(error, unsigned(total));
                                     }
                                 });
        }
    };
    Step::next(shared_from_this(), static_cast<const uint8_t*>(data), size, 0, std::move(handler));
}

int StreamC::send(const void* data, std::size_t size, std::size_t& sent) {
    SendBatch sends;
    Lock lock(mutex_);
    utelvo_stream_hint hint = UTELVO_STREAM_OK;
    std::size_t n = utelvo_stream_write(&record_, data, size, &hint);
    int result;
    sent = 0;
    switch (hint) {
    case UTELVO_STREAM_OK: sent = n; result = Framing::OK; break;
    case UTELVO_STREAM_CLOSED:
    case UTELVO_STREAM_RW_ERROR: result = Framing::CLOSED; break;
    case UTELVO_STREAM_INVALID: result = Framing::ERR; break;
    default:
        TLOG_ERROR << "invalid error code returned";
        result = Framing::ERR;
        break;
    }
    checkTimersAndEvents();
    return result;
}

int StreamC::recv(void* buffer, std::size_t size, std::size_t& received) {
    Lock lock(mutex_);
    utelvo_stream_hint hint = UTELVO_STREAM_OK;
    std::size_t n = utelvo_stream_read_buf(&record_, buffer, size, &hint);
    int result;
    received = 0;
    switch (hint) {
    case UTELVO_STREAM_OK:
        received = n;
        result = n > 0 ? Framing::OK : Framing::NONE_AVAIL;
        break;
    case UTELVO_STREAM_CLOSED:
    case UTELVO_STREAM_RW_ERROR: result = Framing::CLOSED; break;
    case UTELVO_STREAM_INVALID:
    case UTELVO_STREAM_ARG_ERROR:
    case UTELVO_STREAM_ACK_ERROR: result = Framing::ERR; break;
    default:
        TLOG_ERROR << "invalid error code returned";
        result = Framing::ERR;
        break;
    }
    checkTimersAndEvents();
    return result;
}

bool StreamC::available() {
    Lock lock(mutex_);
    const uint8_t* data = nullptr;
    utelvo_stream_hint hint = UTELVO_STREAM_OK;
    return utelvo_stream_read(&record_, &data, &hint) > 0 && hint == UTELVO_STREAM_OK;
}

bool StreamC::close() {
    Lock lock(mutex_);
    bool result = utelvo_stream_close(&record_);
    checkTimersAndEvents();
    return result;
}

bool StreamC::closeWrite() { return close(); }

bool StreamC::forceClose() {
    Lock lock(mutex_);
    // A stream that neither opened nor accepted (it waited for a place) has told the peer
    // nothing: it ends without a reset.
    const bool silent = record_.state == 0 && record_.tcb.streamState == ST_IDLE;
    bool result = silent ? utelvo_stream_close(&record_) : utelvo_stream_force_close(&record_);
    checkTimersAndEvents();
    return result;
}

void StreamC::asyncClose(CloseHandler handler) {
    {
        Lock lock(mutex_);
        if (utelvo_stream_is_closed(&record_)) {
            boost::asio::post(streamIo(), [h = std::move(handler)]() { h(make_error_code(err_success)); });
        } else {
            closeHandler_ = std::move(handler);
        }
    }
    close();
}

bool StreamC::endAcknowledged() {
    Lock lock(mutex_);
    const auto state = record_.tcb.streamState;
    return state == ST_FIN_WAIT_2 || state == ST_TIME_WAIT || utelvo_stream_is_closed(&record_);
}

bool StreamC::isOpen() {
    Lock lock(mutex_);
    return utelvo_stream_is_open(&record_);
}

bool StreamC::isClosed() {
    Lock lock(mutex_);
    return utelvo_stream_is_closed(&record_);
}

bool StreamC::isWriteable() {
    Lock lock(mutex_);
    return utelvo_stream_is_writeable(&record_);
}

telvo_stream_statistics StreamC::statistics() {
    Lock lock(mutex_);
    telvo_stream_statistics out{};
    utelvo_stream_get_stats(&record_, &out);
    return out;
}

std::size_t StreamC::receiveBufferBytes() {
    Lock lock(mutex_);
    std::size_t bytes = 0;
    for (const auto& r : recvSegments_) bytes += bufferpool::capacity(r.data);
    return bytes;
}

void StreamC::release() {
    Lock lock(mutex_);
    stopped_ = true;
    timer_->timer.cancel();
    checkTimersAndEvents();
}

bool StreamC::readWindow(const uint8_t* bytes, unsigned length, telvo_win_info& info) {
    return telvo_stream_read_window(bytes, length, &info);
}

// A window that names another stream than this one is not this stream's: a late packet of an
// earlier stream of the same tag, or one made up by someone else. A SYN names no ids of ours yet,
// nor does anything before our first SYN went or came; the acceptor's id is ours once the SYN-ACK
// brought it (a refusal may come before that).
bool StreamC::ownWindow(const telvo_win_info& info) const {
    if ((info.type & TELVO_WIN_SYN) || record_.idCP == 0) return true;
    if (info.idCP == record_.idCP && (info.idSP == record_.idSP || record_.idSP == 0)) return true;
    TLOG_TRACE << "type: " << unsigned(info.type) << ", illegal stream id (" << info.idCP << "," << info.idSP
               << "), expect (" << record_.idCP << "," << record_.idSP << "): dropped";
    return false;
}

void StreamC::put(const std::shared_ptr<Packet>& packet) {
    if (!packet) return;
    std::shared_ptr<Payload> window = findPayload(*packet, Payload::WINDOW);
    const uint8_t* windowBytes = nullptr;
    unsigned windowLength = 0;
    if (!window || !window->getWindowInfo(windowBytes, windowLength)) return;
    std::shared_ptr<Payload> sackPayload = findPayload(*packet, Payload::SACK);
    // The opened data stays in the packet, which the caller holds.
    const uint8_t* data = nullptr;
    unsigned dataLength = 0;
    if (auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(findPayload(*packet, Payload::CRYPTO))) {
        crypto->plain(data, dataLength);
    }
    Lock lock(mutex_);
    telvo_stream_sack_data sack{};
    bool haveSack = false;
    if (auto s = std::dynamic_pointer_cast<PayloadSack>(sackPayload)) {
        PayloadSack::pairs_t pairs;
        if (s->getSack(pairs)) {
            haveSack = true;
            for (const auto& p : pairs) {
                if (sack.count >= TELVO_STREAM_MAX_SACK_PAIRS) break;
                sack.pairs[sack.count].start = p.first;
                sack.pairs[sack.count].end = p.second;
                ++sack.count;
            }
        }
    }
    telvo_win_info info{};
    if (!readWindow(windowBytes, windowLength, info)) {
        TLOG_ERROR << "cannot read window";
        return;
    }
    if (!ownWindow(info)) return;
    const uint8_t* bytes = dataLength > 0 ? data : nullptr;
    receiving_ = true;
    telvo_stream_tcb_event(&record_, &info, bytes, dataLength, haveSack ? &sack : nullptr);
    checkTimersAndEvents();
    receiving_ = false;
}

// Under the lock. A bare in-order acknowledgement made while packets are being received is held
// back: one, with the numbers of that moment, leaves at the end of the receiving thread's turn,
// instead of one for every packet of a burst.
bool StreamC::holdAcknowledgement(uint8_t type, uint16_t optionsLength, uint16_t size,
                                  const telvo_stream_sack_data* sack) {
    if (!receiving_ || type != TELVO_WIN_ACK || size != 0 || optionsLength != 0 || (sack && sack->count != 0)) {
        return false;
    }
    ackHeld_ = true;
    afterTurn();
    return true;
}

// Under the lock: endOfTurn() runs once the current handler of the io thread (a turn of received
// packets) has returned, as a deferred handler on that thread.
void StreamC::afterTurn() {
    if (turnEndScheduled_) return;
    turnEndScheduled_ = true;
    boost::asio::defer(streamIo(), [self = shared_from_this()]() { self->endOfTurn(); });
}

void StreamC::endOfTurn() {
    SendBatch sends;
    Lock lock(mutex_);
    collecting_ = true;
    turnEndScheduled_ = false;
    if (ackHeld_) {
        ackHeld_ = false;
        if (!utelvo_stream_is_closed(&record_)) {
            telvo_stream_sack_data sack{};
            utelvo_stream_create_sack_pairs(&record_, &sack);
            buildAndSendPacket(TELVO_WIN_ACK, record_.tcb.xmitLastSent, nullptr, 0, nullptr, 0, &sack);
        }
    }
    readSomeData();
    writeSomeData();
    checkTimersAndEvents();
    runCompletions(lock);
}

bool StreamC::buildAndSendPacket(uint8_t type, uint32_t seq, const uint8_t* options, uint16_t optionsLength,
                                 const uint8_t* data, uint16_t size, const telvo_stream_sack_data* sack) {
    if (holdAcknowledgement(type, optionsLength, size, sack)) return true;
    telvo_stream_tcb& tcb = record_.tcb;
    uint32_t ack = utelvo_stream_ack_number_to_send(&tcb);
    uint16_t window = utelvo_stream_advertised_window_size(&tcb);
    telvoSetFutureStamp(&tcb.ackStamp, 2 * int32_t(tcb.cfg.timeoutMsec));

    uint8_t body[128];
    OBuffer out(body, sizeof body);
    bool ok = out.write(type) && out.write(uint8_t(1)) && out.write(record_.idCP) && out.write(record_.idSP) &&
              out.write(seq) && out.write(ack);
    if (ok && type == TELVO_WIN_ACK) ok = out.write(window);
    if (ok && optionsLength != 0) ok = out.write(options, optionsLength);
    if (!ok) return false;

    // The stream's own list, reused under the lock: no allocation per packet.
    Framing::payloads_t& payloads = sendPayloads_;
    payloads.clear();
    payloads.push_back(makePooled<PayloadWindow>(body, out.used()));
    if (sack && sack->count != 0) {
        PayloadSack::pairs_t pairs;
        for (unsigned i = 0; i < sack->count && i < TELVO_STREAM_MAX_SACK_PAIRS; ++i) {
            pairs.emplace_back(sack->pairs[i].start, sack->pairs[i].end);
        }
        payloads.push_back(makePooled<PayloadSack>(std::move(pairs)));
    }

    auto framing = framing_.lock();
    if (!framing) {
        payloads.clear();
        TLOG_TRACE << "Framing is gone.";
        return false;
    }
    // The framing sends from the buffer's start to its position.
    Buffer buffer(const_cast<uint8_t*>(data), size);
    buffer.goTo(buffer.end());
    const Framing::result_t sent = framing->send(buffer, record_.streamTag, true, payloads);
    payloads.clear();
    if (sent != Framing::OK) {
        TLOG_TRACE << "Could not send packet, probably because of network congestion";
        return false;
    }
    ++record_.statistics.packetsSent;
    tcb.ackSent = ack;
    return true;
}

}  // namespace telvo
