/*
 * Races up to two transceivers, keeps the winner as current_ and then seals, sends, receives and
 * opens packets over it. connectionState_ is 1 while racing, 2 once a transceiver is chosen and 3
 * after failure; sends answer SEND_BUSY in state 1 and SEND_FAIL in state 3. lock_ guards the race
 * and sending, receiveLock_ the opening of packets; where both are held, lock_ is taken first. A
 * received packet goes to control handling, the stream manager or the received queue before the
 * next receive is armed. Closing runs once: streams first, then the keep-alive, then the
 * transceivers.
 */
#include "comm/framing/packet_framing.h"

#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "comm/framing/framing_keepalive.h"
#include "comm/framing/framing_stream_manager.h"
#include "comm/framing/statistics_report.h"
#include "comm/framing/transceiver.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "util/buffer.h"
#include "util/buffer_pool.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(FRAMING);

namespace telvo {

namespace {

// The race's time limit on the shared io service.
class IoConnectTimer : public FramingConnectTimer {
public:
    IoConnectTimer() : service_(TelvoIoServiceSingleton::instancePtr()), timer_(service_->getIoService()) {}
    void start(std::chrono::milliseconds delay, handler_t handler) override {
        timer_.expires_after(delay);
        timer_.async_wait([handler](const boost::system::error_code& ec) {
            // Cancelling completes the wait with an error, so the handler runs only for a real
            // expiry.
            if (!ec) handler();
        });
    }
    void cancel() override { timer_.cancel(); }

private:
    // Declared before timer_, so the service is there when the timer is built and is released only
    // after the timer is gone.
    std::shared_ptr<TelvoIoService> service_;
    boost::asio::steady_timer timer_;
};

// Each byte is widened to 32 unsigned bits before its shift, because a byte of 0x80 or more
// shifted by 24 would not fit an int. Bytes 00 00 01 02 give 258.
uint32_t readBig32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

constexpr std::chrono::milliseconds PacketFraming::connectLimit;

std::shared_ptr<PacketFraming> PacketFraming::create(const char* name, bool clientRole,
                                                     const std::shared_ptr<CryptoHelper>& crypto,
                                                     const std::shared_ptr<Transceiver>& tr1,
                                                     const std::shared_ptr<Transceiver>& tr2,
                                                     const std::shared_ptr<FramingStatisticsReport>& statistics,
                                                     std::unique_ptr<FramingConnectTimer> timer) {
    if (!timer) timer.reset(new IoConnectTimer());
    // Construction and start are separate steps because weak_from_this is empty until a shared_ptr
    // owns the object, so the constructor could not give the handlers their weak reference.
    std::shared_ptr<PacketFraming> framing(
        new PacketFraming(name, clientRole, crypto, tr1, tr2, statistics, std::move(timer)), &PacketFraming::selfDestruct);
    // Held through the whole start, so a verdict arriving on another thread waits until both
    // candidates are set up. It also means a transceiver must not call its connect handler from
    // inside asyncConnect: the handler takes this same mutex.
    std::lock_guard<std::mutex> lock(framing->lock_);
    framing->startDataConnection();
    return framing;
}

PacketFraming::PacketFraming(const char* name, bool clientRole, const std::shared_ptr<CryptoHelper>& crypto,
                             const std::shared_ptr<Transceiver>& tr1, const std::shared_ptr<Transceiver>& tr2,
                             const std::shared_ptr<FramingStatisticsReport>& statistics,
                             std::unique_ptr<FramingConnectTimer> timer)
    : Framing("PacketFraming", name != nullptr ? name : "", clientRole),
      statistics_(statistics),
      crypto_(crypto),
      tr2_(tr2),
      tr1_(tr1),
      receiveBuffer_(std::make_shared<std::vector<uint8_t>>(65536)),
      connectTimer_(std::move(timer)) {}

// framingClose leaves the timer alone, so a limit still running from an unfinished race is
// cancelled here.
PacketFraming::~PacketFraming() { connectTimer_->cancel(); }

// The deleter of the shared_ptr, run when the last owner lets go. Weak references no longer lock
// by then, so pending handlers do nothing, while virtual calls still work because the destructor
// has not begun. The keep-alive is stopped once more since framingClose returns at once if it ran
// before.
void PacketFraming::selfDestruct(PacketFraming* framing) {
    framing->framingClose();
    framing->stopFramingKeepAlive();
    delete framing;
}

// ---- the transceiver race (under the lock)
//
// Every handler holds only a weak reference: a framing whose owners let go is closed by its
// deleter, whatever verdicts are still on their way.

void PacketFraming::startDataConnection() {
    connectionState_ = 1;
    std::weak_ptr<PacketFraming> weak = weak_from_this();
    connectTimer_->start(connectLimit, [weak] {
        if (auto self = weak.lock()) self->connectTimeout();
    });
    if (tr1_) {
        tr1_->asyncConnect([weak](const boost::system::error_code& ec) {
            if (auto self = weak.lock()) self->tr1Connected(ec);
        });
        if (!tr2_) {
            // A verdict is 1 for connected and 2 for failed, and an absent candidate counts as
            // failed. With no tr2, a failure of tr1 therefore ends the race at once instead of
            // waiting for the time limit.
            tr2Result_ = 2;
            return;
        }
    } else {
        if (!tr2_) {
            noTransceivers();
            return;
        }
        tr1Result_ = 2;
    }
    tr2_->asyncConnect([weak](const boost::system::error_code& ec) {
        if (auto self = weak.lock()) self->tr2Connected(ec);
    });
}

void PacketFraming::closeLateTransceiver(std::shared_ptr<Transceiver>& tr, const char* which) {
    // The framing already gave up (time limit) or was closed: a verdict now must not reopen it.
    TLOG_DEBUG << name() << " " << which << " verdict after the framing ended, closing it";
    if (tr) {
        tr->trClose();
        tr.reset();
    }
}

// tr1 has priority: it wins whenever it connects in time, and tr2 is chosen only after tr1 has
// failed. If tr2 connects first, only tr2Result_ = 1 is noted; a later failure of tr1 then chooses
// tr2, while a later success of tr1 closes it.
void PacketFraming::tr1Connected(const boost::system::error_code& error) {
    std::lock_guard<std::mutex> lock(lock_);
    // Done first because the paths below may move or drop tr1_. statistics_ is already null when
    // the race's message has been sent.
    if (statistics_ && tr1_) statistics_->setRendezvousStats(tr1_->rendezvousStats());
    if (closed_ || connectionState_ == 3) {
        tr1Result_ = error ? 2 : 1;
        closeLateTransceiver(tr1_, "tr1");
        return;
    }
    if (error) {
        TLOG_TRACE << name() << " tr1 failed to connect";
        tr1Result_ = 2;
        if (tr2Result_ == 2) {
            noTransceivers();
        } else if (tr2Result_ == 1) {
            chooseTr2();
        }
        return;
    }
    tr1Result_ = 1;
    if (tr2Result_ == 1 && tr2_) tr2_->trClose();
    chooseTr1();
}

void PacketFraming::tr2Connected(const boost::system::error_code& error) {
    std::lock_guard<std::mutex> lock(lock_);
    // Recorded before any decision, because tr1Connected reads it. While tr1 has no verdict yet,
    // this note is all that happens, and tr2 stays open in reserve.
    tr2Result_ = error ? 2 : 1;
    if (closed_ || connectionState_ == 3) {
        closeLateTransceiver(tr2_, "tr2");
        return;
    }
    if (tr1Result_ == 2) {
        if (error) {
            noTransceivers();
        } else {
            chooseTr2();
        }
    } else if (tr1Result_ == 1) {
        if (tr2_) tr2_->trClose();
    }
}

void PacketFraming::connectTimeout() {
    std::lock_guard<std::mutex> lock(lock_);
    // An expiry that was already due when a choice cancelled the timer changes nothing.
    if (connectionState_ != 1) return;
    TLOG_TRACE << name() << " no transceiver chosen within " << connectLimit.count() << " ms";
    noTransceivers();
}

void PacketFraming::chooseTr1() {
    connectTimer_->cancel();
    // current_ has to be set before the steps below: the keep-alive setup and the first receive
    // return without effect when it is empty, and the statistics take the connection type from it.
    // signalSendReady comes last, when state 2 already lets a woken sender through.
    current_ = std::move(tr1_);
    tr1_.reset();
    connectionState_ = 2;
    initFramingKeepAlive();
    startReceivingLocked();
    if (tr2_) {
        tr2_->trClose();
        tr2_.reset();
    }
    sendStatisticsMessage(4);
    signalSendReady();
}

void PacketFraming::chooseTr2() {
    connectTimer_->cancel();
    current_ = std::move(tr2_);
    tr2_.reset();
    initFramingKeepAlive();
    // Sent while the state is still 1 and lock_ is held, so no send of another thread can get
    // ahead of UDT_OK on this transceiver. tr1 gets no such message when it is chosen.
    if (sendControlOnTr(current_, UDT_OK) != 0) {
        TLOG_WARN << name() << " Can't send initial control message on FB, closing FB";
        current_->trClose();
    }
    connectionState_ = 2;
    startReceivingLocked();
    if (tr1_) {
        tr1_->trClose();
        tr1_.reset();
    }
    sendStatisticsMessage(4);
    signalSendReady();
}

// Ends a race without a winner: no candidate was given, both failed, or the limit expired. Called
// with lock_ held. State 3 is not left again, since a verdict that arrives later finds it and
// chooses nothing.
void PacketFraming::noTransceivers() {
    connectTimer_->cancel();
    connectionState_ = 3;
    // Nothing will be chosen any more: a candidate that connected (or may still) is let go now
    // rather than left open until the owner drops the framing.
    for (std::shared_ptr<Transceiver>* tr : {&tr1_, &tr2_}) {
        if (*tr) {
            (*tr)->trClose();
            tr->reset();
        }
    }
    sendStatisticsMessage(5);
    stopReceiving();
}

void PacketFraming::initFramingKeepAlive() {
    if (!current_) return;
    std::weak_ptr<PacketFraming> weak = weak_from_this();
    std::weak_ptr<PacketFraming> weakSelf = weak;
    // The framing owns the transceiver and the transceiver holds this handler, so a strong
    // reference here would form a cycle and the framing would never be deleted.
    current_->setSendReadyHandler([weakSelf] {
        if (auto self = weakSelf.lock()) self->signalSendReady();
    });
    if (keepAlive_) keepAlive_->stop();
    std::shared_ptr<FramingKeepAlive> keepAlive = FramingKeepAlive::create(name(), weak);
    keepAlive->startKeepAlive(static_cast<uint32_t>(current_->keepAliveInterval()),
                              static_cast<uint32_t>(current_->keepAliveTimeOut()));
    // Published to the receive path once started.
    std::lock_guard<std::mutex> lock(receiveLock_);
    // Writing the pointer takes both locks, because dispatchPacket reads it under receiveLock_
    // while doSendImpl and stopFramingKeepAlive read it under lock_. Callers already hold lock_.
    keepAlive_ = keepAlive;
}

void PacketFraming::stopFramingKeepAlive() {
    std::shared_ptr<FramingKeepAlive> keepAlive;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Copied out so that lock_ is free during stop(); sendKeepAliveCommand and the heartbeat
        // callback take that lock.
        keepAlive = keepAlive_;
    }
    if (keepAlive) keepAlive->stop();
}

void PacketFraming::sendStatisticsMessage(uint8_t type) {
    if (!statistics_) return;
    // Stays CONNECTING when the race had no winner, as current_ is then empty. Otherwise type 4 is
    // reported as P2P, 5 as LOCAL and every other type as TCP_RELAY.
    uint8_t connection = FramingStatisticsReport::CONNECTING;
    if (current_) {
        const int t = current_->connType();
        connection = t == 4 ? FramingStatisticsReport::P2P
                     : t == 5 ? FramingStatisticsReport::LOCAL
                              : FramingStatisticsReport::TCP_RELAY;
    }
    statistics_->setConnectionType(connection);
    statistics_->sendStatisticsMessage(type);
    // Dropping the report makes this a single message per framing: later calls return at the first
    // check.
    statistics_.reset();
}

// Sends a control command straight to a transceiver, with lock_ held by the caller. It skips the
// state and closed_ checks of doSendImpl on purpose of use: UDT_OK goes out before state 2, and
// UDT_CLOSED after closed_ is set. The code travels with its high byte first, as readBig32
// expects: 258 becomes 00 00 01 02.
int PacketFraming::sendControlOnTr(const std::shared_ptr<Transceiver>& tr, uint32_t code) {
    if (!tr) return Transceiver::SEND_CLOSED;
    const uint8_t body[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
    uint16_t used = 0;
    auto packet = crypto_->encryptPacket(body, 4, controlTag, CryptoHelper::payloads_t(), nullptr, 0, used);
    if (!packet) return Transceiver::SEND_CLOSED;
    return tr->trSendPacket(packet);
}

// ---- queries

int PacketFraming::framingType() const {
    std::lock_guard<std::mutex> lock(lock_);
    // Gives 7 until a transceiver has been chosen, and still 7 when the race failed.
    return current_ ? current_->connType() : 7;
}

// True once the race is settled, whether won or lost. The state is read once, so both comparisons
// see the same value even if it changes meanwhile.
bool PacketFraming::isUnique() const {
    const int state = connectionState_;
    return state == 2 || state == 3;
}

bool PacketFraming::isTagSupported() const {
    std::lock_guard<std::mutex> lock(lock_);
    return current_ && current_->isTagSupported();
}

bool PacketFraming::isReliable() const {
    if (!isUnique()) return false;
    std::lock_guard<std::mutex> lock(lock_);
    return current_ && current_->isReliable();
}

// A framing still racing also counts as 0; only failure or closing gives 1.
int PacketFraming::framingState() const { return connectionState_ == 3 || closed_ ? 1 : 0; }

int PacketFraming::connectionState() const { return connectionState_; }

bool PacketFraming::closedFlag() const { return closed_; }

bool PacketFraming::getAndResetNotification(uint32_t& code, uint16_t& tag, uint16_t& sequence) {
    // Uses the lock under which dispatchPacket decrypts, so a notification is not fetched while a
    // packet is being opened.
    std::lock_guard<std::mutex> lock(receiveLock_);
    return crypto_->getAndResetNotification(code, tag, sequence);
}

// ---- sending

Framing::result_t PacketFraming::send(const Buffer& buffer, uint16_t tag, bool internal, const payloads_t& payloads) {
    std::lock_guard<std::mutex> lock(lock_);
    return doSend(buffer, tag, internal, payloads, nullptr, 0, nullptr);
}

Framing::result_t PacketFraming::sendWithSeq(const Buffer& buffer, uint16_t tag, const uint16_t* sequenceIn,
                                             uint8_t count, uint16_t& sequenceOut) {
    std::lock_guard<std::mutex> lock(lock_);
    return doSend(buffer, tag, false, payloads_t(), sequenceIn, count, &sequenceOut);
}

int PacketFraming::sendKeepAliveCommand(const Buffer& body) {
    std::lock_guard<std::mutex> lock(lock_);
    // A transceiver without tags gets the command on tag 0. Passing internal as true exempts the
    // command from the tag range check in doSendImpl.
    const uint16_t tag = current_ && current_->isTagSupported() ? controlTag : 0;
    return doSend(body, tag, true, payloads_t(), nullptr, 0, nullptr);
}

Framing::result_t PacketFraming::doSend(const Buffer& buffer, uint16_t tag, bool internal,
                                        const payloads_t& payloads, const uint16_t* sequenceIn, uint8_t count,
                                        uint16_t* sequenceOut) {
    const result_t res = doSendImpl(buffer, tag, internal, payloads, sequenceIn, count, sequenceOut);
    // SEND_BUSY is temporary and leaves readers alone, while any other failure stops receiving.
    // Once closed_ is set a failed send is expected, and framingClose stops the receiving itself.
    if (res != OK && res != SEND_BUSY && !closed_) {
        TLOG_ERROR << name() << " doSend returns " << res << ". receiver no longer active";
        stopReceiving();
    }
    return setLatestTrResult(res);
}

Framing::result_t PacketFraming::doSendImpl(const Buffer& buffer, uint16_t tag, bool internal,
                                            const payloads_t& payloads, const uint16_t* sequenceIn, uint8_t count,
                                            uint16_t* sequenceOut) {
    // Closed by the owner: nothing goes out any more, and the caller is told so at once.
    if (closed_) return SEND_FAIL;
    const int state = connectionState_;
    // Not a failure: the race may still be won, and signalSendReady follows when it is.
    if (state == 0 || state == 1) return SEND_BUSY;
    if (state == 3 || !current_) return SEND_FAIL;
    // Asked before encrypting, so a busy link does not cost the sealing of a packet that cannot
    // leave.
    if (current_->canSendPacket() == SEND_BUSY) return SEND_BUSY;
    // Callers outside the framing may use tag 0 or tags from 0xF000 up. Tag 5000, a stream tag, is
    // refused with SEND_FAIL unless internal is set, and doSend treats that like any other failure
    // and stops receiving.
    if (!internal && tag >= 1 && tag <= 0xEFFF) {
        TLOG_ERROR << name() << " Invalid TAG:" << tag;
        return SEND_FAIL;
    }
    uint16_t used = 0;
    auto packet = crypto_->encryptPacket(buffer.start(), buffer.used(), tag, payloads, sequenceIn, count, used);
    if (!packet) {
        TLOG_ERROR << name() << " SEND_FAIL";
        return SEND_FAIL;
    }
    // Stored before the send, so the caller learns the sequence number even when the transceiver
    // then refuses the packet.
    if (sequenceOut != nullptr) *sequenceOut = used;
    const int sent = current_->trSendPacket(packet);
    if (sent == Transceiver::SEND_ACCEPTED) {
        // Only an accepted packet counts as traffic; noting a refused one could suppress a
        // heartbeat the path needs.
        if (keepAlive_) keepAlive_->registerSending();
        return OK;
    }
    if (sent == Transceiver::SEND_BUSY) {
        TLOG_TRACE << name() << " SEND_BUSY";
        return SEND_BUSY;
    }
    if (connectionState_ == 2) {
        TLOG_TRACE << name() << " Data not sent, giving up ";
        return SEND_FAIL;
    }
    return SEND_BUSY;
}

// ---- receiving

// The pending receive, armed again for every datagram. What it holds (two shared pointers) never
// fits a std::function's own storage, so the function keeps it in a block of its own: that block
// comes from the arming thread's pool, not the heap, and a received datagram costs the heap nothing.
struct PacketFraming::ReceiveHandler {
    // Weak, because the chosen transceiver keeps this handler while a receive is pending and the
    // framing owns the transceiver.
    std::weak_ptr<PacketFraming> framing;
    // Kept with the pending receive, so that a late completion never writes into a freed buffer.
    std::shared_ptr<std::vector<uint8_t>> buffer;

    void operator()(const boost::system::error_code& ec, uint32_t length) const {
        // The locked pointer keeps the framing alive for the whole of packetReceived. If it turns
        // out to be the last one, selfDestruct runs only after that call has returned and released
        // its locks.
        if (auto self = framing.lock()) self->packetReceived(ec, length);
    }
    static void* operator new(std::size_t n) { return bufferpool::allocate(n); }
    static void operator delete(void* p) noexcept { bufferpool::release(p); }
};

// Arms one receive; the caller holds lock_. All receives share receiveBuffer_, so a second one
// must not be armed while another is pending. Not arming on a closed framing is what ends the
// receive loop.
void PacketFraming::startReceivingLocked() {
    if (closed_ || !current_) return;
    uint8_t* data = receiveBuffer_->data();
    const auto size = static_cast<uint32_t>(receiveBuffer_->size());
    current_->asyncRecvPacket(data, size, ReceiveHandler{weak_from_this(), receiveBuffer_});
}

void PacketFraming::packetReceived(const boost::system::error_code& error, uint32_t length) {
    if (error) {
        TLOG_TRACE << name() << " error " << error.message();
        std::shared_ptr<Transceiver> tr;
        {
            std::lock_guard<std::mutex> lock(lock_);
            // Set before the wake-ups below, so a woken thread that asks framingState gets 1. The
            // transceiver is copied out and closed after lock_ is released, and returning without
            // a new receive ends the loop.
            connectionState_ = 3;
            tr = current_;
        }
        if (tr) tr->trClose();
        // Readers and a waiting dialogue see the framing closed.
        signalReceived();
        signalSendReady();
        return;
    }
    auto packet = Packet::create(BufAccess(receiveBuffer_->data(), length));
    if (packet->isHeaderValid()) {
        dispatchPacket(packet);
    } else {
        TLOG_ERROR << name() << " error in read - cant parse packet possible a stun rest";
    }
    // Armed only after dispatch, because the next datagram overwrites receiveBuffer_. A datagram
    // with an invalid header also comes through here, so it costs one log line and not the
    // connection.
    std::lock_guard<std::mutex> lock(lock_);
    startReceivingLocked();
}

// Opens one packet and routes it by tag. Returns NONE_AVAIL when it cannot be decrypted or carries
// no readable crypto payload, the result of handleControl for control packets, and OK for stream
// and data packets, even if a stream packet found no manager.
int PacketFraming::dispatchPacket(const std::shared_ptr<Packet>& packet) {
    int result = OK;
    bool forStreams = false;
    {
        // Not the send lock: opening a packet never waits for a sender sealing one.
        std::lock_guard<std::mutex> lock(receiveLock_);
        if (!crypto_->decryptOne(packet)) {
            result = NONE_AVAIL;
        } else {
            std::shared_ptr<Payload> container;
            auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(packet->getPayload(Payload::CRYPTO, container));
            const uint8_t* data = nullptr;
            unsigned size = 0;
            if (!crypto || !crypto->plain(data, size)) {
                result = NONE_AVAIL;
            } else {
                // Reached only by packets that were opened, so datagrams that fail to decrypt do
                // not postpone the inactivity time-out.
                if (keepAlive_) keepAlive_->registerReceiving();
                const uint16_t tag = packet->tag();
                if (tag == controlTag) {
                    result = handleControl(data, size);
                } else if (tag >= firstStreamTag && tag <= lastStreamTag) {
                    forStreams = true;
                } else {
                    FramingBuffer message;
                    // Copied, since the queued message is read after this packet and the receive
                    // buffer have moved on.
                    message.bytes.assign(data, data + size);
                    message.tag = tag;
                    message.sequence = packet->sequence();
                    // Woken below, outside the receive lock.
                    pushReceived(std::move(message), false);
                }
            }
        }
    }
    if (forStreams) {
        // Without the lock: the manager may hand the packet to its stream at once, on this
        // thread, and the stream's answer is sent through this framing.
        std::shared_ptr<FramingStreamManagerC> manager = getStreamManager();
        std::shared_ptr<PacketFraming> self = weak_from_this().lock();
        if (manager && self) {
            manager->put(self, packet);
        } else {
            TLOG_TRACE << name() << " Nobody is listening for streams";
        }
    }
    // A notification may have arrived with the packet: wake a waiting dialogue either way.
    signalReceived();
    return result;
}

// Reads a control command and logs it; no state changes here, and only UDP_CLOSED gives a result
// other than OK. It runs under receiveLock_, so it must not take lock_: initFramingKeepAlive takes
// the two in the opposite order, and the threads could deadlock.
int PacketFraming::handleControl(const uint8_t* content, size_t n) {
    // Fewer than 4 bytes hold no complete code, and readBig32 would read past their end, so
    // 12345678 is used instead.
    const uint32_t code = n < 4 ? 12345678u : readBig32(content);
    switch (code) {
        case KEEP_ALIVE:
            // The counter is read only when the peer sent all of it.
            if (n >= 8) {
                TLOG(LogMask::user1) << name() << " recv(ctrl): " << n << " bytes: KEEP_ALIVE[" << readBig32(content + 4)
                                     << "]";
            } else {
                TLOG(LogMask::user1) << name() << " recv(ctrl): " << n << " bytes: KEEP_ALIVE";
            }
            return OK;
        case UDT_OK:
            TLOG_DEBUG << name() << " recv(ctrl): " << n << " bytes: UDT_OK";
            return OK;
        case UDT_CLOSED:
            TLOG_DEBUG << name() << " recv(ctrl): " << n << " bytes: UDT_CLOSED";
            return OK;
        case UDP_CLOSED:
            TLOG_DEBUG << name() << " recv(ctrl): " << n << " bytes: UDP_CLOSED";
            return CLOSED;
        default:
            TLOG(LogMask::user1) << name() << " recv(ctrl): " << n << " bytes: " << code;
            return OK;
    }
}

// ---- keep-alive callbacks and close

void PacketFraming::onKeepAliveHeartBeat() { std::lock_guard<std::mutex> lock(lock_); }

// Must be called without lock_, because framingClose takes it.
void PacketFraming::onKeepAliveTimeOut() {
    TLOG_TRACE << name() << " keep alive timed out. receiver no longer active.";
    framingClose();
}

Framing::result_t PacketFraming::framingClose() {
    bool expected = false;
    // Only the first caller gets through. Any other, including a manager that calls back during
    // the close, receives CLOSED at once, possibly before the first close has finished.
    if (!closing_.compare_exchange_strong(expected, true)) return CLOSED;
    if (std::shared_ptr<FramingStreamManagerC> manager = getStreamManager()) {
        manager->stopListen();
        // On a working link the streams' resets leave before anything closes, so that the peer
        // ends them now rather than at its keep-alive time-out. On a link that is not (yet) up or
        // has failed nothing can leave: the framing counts as closed first, and the aborts only
        // end the streams here, without a failed send each.
        if (connectionState_ != 2) closed_ = true;
        // Called without lock_, because a reset sent from here goes through a send method that
        // takes it.
        manager->framingClosed();
    }
    // Closed from here on: sends fail with SEND_FAIL, readers drain the queue and see CLOSED.
    closed_ = true;
    stopReceiving();
    stopFramingKeepAlive();
    std::shared_ptr<Transceiver> current;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Closed but not reset: if a verdict is still on its way, its handler sees closed_ and
        // lets the candidate go in closeLateTransceiver.
        if (tr2_) tr2_->trClose();
        if (tr1_) tr1_->trClose();
        current = current_;
        // Only types 4 and 5, reported as P2P and LOCAL in the statistics, are told with
        // UDT_CLOSED; on other types the peer gets no such command. A failed send is only logged,
        // and the close goes on.
        if (current && (current->connType() == 4 || current->connType() == 5)) {
            if (sendControlOnTr(current, UDT_CLOSED) != 0) {
                TLOG_WARN << name() << " Can't send UDT_CLOSED";
            }
        }
    }
    // Comes after UDT_CLOSED, which needs the transceiver open, and outside lock_, which
    // packetReceived takes when the pending receive ends with an error.
    if (current) current->trClose();
    return CLOSED;
}

}  // namespace telvo
