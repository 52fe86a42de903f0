#include "comm/streaming/framing_stream_manager_impl.h"

#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadwindow.h"
#include "comm/streaming/streamc.h"
#include "util/buffer.h"
#include "util/topic/telvo_io_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <vector>

TELVO_LOG_MODULE(STREAM);

namespace telvo {

namespace {

constexpr unsigned tagCount = FramingStreamManagerImpl::lastTag - FramingStreamManagerImpl::firstTag + 1;

boost::asio::io_context& io() { return TelvoIoServiceSingleton::instance(); }

bool windowOf(const Packet& packet, const uint8_t*& bytes, unsigned& length) {
    std::shared_ptr<Payload> window = packet.getPayload(Payload::WINDOW);
    return window && window->getWindowInfo(bytes, length);
}

}  // namespace

std::shared_ptr<FramingStreamManagerImpl> FramingStreamManagerImpl::create(const std::string&, bool) {
    return std::shared_ptr<FramingStreamManagerImpl>(new FramingStreamManagerImpl());
}

void FramingStreamManagerImpl::install() {
    FramingStreamManagerCFactory::setMaker(
        [](const std::string& name, bool clientRole) -> std::shared_ptr<FramingStreamManagerC> {
            return create(name, clientRole);
        });
}

std::shared_ptr<FramingStreamManagerImpl> FramingStreamManagerImpl::of(const std::shared_ptr<Framing>& framing) {
    if (!framing) return {};
    return std::dynamic_pointer_cast<FramingStreamManagerImpl>(framing->getStreamManager());
}

FramingStreamManagerImpl::FramingStreamManagerImpl() = default;

FramingStreamManagerImpl::~FramingStreamManagerImpl() = default;

void FramingStreamManagerImpl::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    queueClosed_ = true;
    queue_.clear();
}

bool FramingStreamManagerImpl::reserve(uint16_t&, const std::shared_ptr<Framing>&, uint16_t) { return false; }

void FramingStreamManagerImpl::release(uint16_t) {}

void FramingStreamManagerImpl::addStream(const std::shared_ptr<StreamC>& stream) {
    if (!stream) return;
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[stream->getTag()] = stream;
}

void FramingStreamManagerImpl::removeStream(uint16_t tag, const StreamC* which) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(tag);
    if (it == streams_.end()) return;
    // A later stream of the same tag keeps its entry when an earlier one goes.
    std::shared_ptr<StreamC> current = it->second.lock();
    if (which && current && current.get() != which) return;
    streams_.erase(it);
}

bool FramingStreamManagerImpl::listen(const std::shared_ptr<Framing>& framing, const FramingStreamConfig& cfg) {
    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = true;
    listenFraming_ = framing;
    listenConfig_ = cfg;
    return true;
}

void FramingStreamManagerImpl::acceptIncoming(const FramingStreamConfig& cfg, IncomingHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = true;
    listenConfig_ = cfg;
    incoming_ = std::move(handler);
}

void FramingStreamManagerImpl::stopListen() {
    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = false;
}

std::size_t FramingStreamManagerImpl::streamCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
}

unsigned FramingStreamManagerImpl::handshakesUnderWay() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakes_;
}

void FramingStreamManagerImpl::setOpenHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    openHook_ = std::move(hook);
}

void FramingStreamManagerImpl::framingClosed() {
    std::vector<std::shared_ptr<StreamC>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // No open starts from here on; one under way has filed its stream (aborted below) or
        // sees this before its SYN leaves.
        closed_ = true;
        for (const auto& entry : streams_) {
            if (std::shared_ptr<StreamC> stream = entry.second.lock()) live.push_back(std::move(stream));
        }
    }
    // Aborted here and now, outside the table's lock (an abort takes the stream's lock, sends
    // through the framing and forgets the tag): the framing calls this while it can still send,
    // so that each stream's reset leaves before the transceivers close and the peer learns of
    // the end at once instead of at its keep-alive time-out. The application's pending handlers
    // are posted by the streams, as always.
    for (const std::shared_ptr<StreamC>& stream : live) stream->forceClose();
}

std::shared_ptr<StreamingInterface> FramingStreamManagerImpl::accept(int) { return {}; }

bool FramingStreamManagerImpl::nextFreeTag(uint16_t& tag) {
    unsigned candidate = lastTag_ + 1u;
    for (unsigned i = 0; i < tagCount; ++i) {
        if (candidate > lastTag) candidate = firstTag;
        lastTag_ = static_cast<uint16_t>(candidate);
        if (streams_.find(lastTag_) == streams_.end()) {
            tag = lastTag_;
            return true;
        }
        ++candidate;
    }
    // Handing out a tag in use would take the packets of a live stream.
    return false;
}

std::shared_ptr<StreamingInterface> FramingStreamManagerImpl::openAsync(const std::shared_ptr<Framing>& framing,
                                                                        const FramingStreamConfig& cfg, unsigned) {
    return start(framing, cfg, nullptr);
}

// One open's share of the bound on handshakes: owned by the stream's settled handler, so it ends
// when the stream has settled (the handler ran) or went without settling (the handler was
// dropped with it), and can never be lost. `counted` tells whether it held a place; it is set
// while the setter owns the share, so the destructor, which runs after every owner let go, reads it.
struct FramingStreamManagerImpl::Handshake {
    explicit Handshake(const std::shared_ptr<FramingStreamManagerImpl>& m) : manager(m) {}
    ~Handshake() {
        // Posted: the last owner may let go anywhere, even under a lock of the manager or a stream.
        if (std::shared_ptr<FramingStreamManagerImpl> m = manager.lock()) {
            boost::asio::post(io(), [m, c = counted.load()] { m->handshakeEnded(c); });
        }
    }
    std::weak_ptr<FramingStreamManagerImpl> manager;
    std::atomic<bool> counted{false};
};

std::shared_ptr<StreamC> FramingStreamManagerImpl::start(const std::shared_ptr<Framing>& framing,
                                                         const FramingStreamConfig& cfg,
                                                         std::function<void()> settled) {
    if (!framing) return {};
    uint16_t tag = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            TLOG_DEBUG << "Can't open stream: the framing is closed";
            return {};
        }
        if (!nextFreeTag(tag)) {
            TLOG_ERROR << "Can't open stream: all " << tagCount << " stream tags are in use";
            return {};
        }
        // Held until the stream files itself, so that a concurrent open cannot take the tag.
        streams_[tag] = std::weak_ptr<StreamC>();
    }
    std::shared_ptr<StreamC> stream = StreamC::create(framing, tag);
    if (of(framing).get() != this) addStream(stream);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = openHook_;
    }
    if (hook) hook();
    const auto handshake = std::make_shared<Handshake>(shared_from_this());
    // Before the SYN leaves, so that no answer can come first.
    stream->whenSettled([settled = std::move(settled), handshake] {
        if (settled) settled();
    });
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked where the stream is filed already: a close after this finds it in the table
        // and aborts it, a close before it is seen here (its abort may have missed the stream).
        closed = closed_;
        if (!closed) {
            if (handshakes_ >= handshakeLimit || !waiting_.empty()) {
                TLOG_TRACE << "Stream " << tag << " waits for one of " << handshakes_ << " handshakes to end";
                waiting_.push_back(Waiting{stream, cfg, handshake});
                return stream;
            }
            ++handshakes_;
            handshake->counted = true;
        }
    }
    if (!closed && stream->open(cfg)) {
        TLOG_TRACE << "Stream opened";
        return stream;
    }
    // The framing closed before the SYN could leave (its close aborted the stream already, or
    // came first): the open fails now, as on a closed framing, and its place among the
    // handshakes goes back at once rather than when the stream goes at the open's limit. The
    // ones waiting start once the share ends.
    if (handshake->counted.exchange(false)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handshakes_ > 0) --handshakes_;
    }
    TLOG_DEBUG << "Stream " << tag << " not opened: the framing is closed";
    stream->release();
    return {};
}

void FramingStreamManagerImpl::handshakeEnded(bool counted) {
    if (counted) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handshakes_ > 0) --handshakes_;
    }
    for (;;) {
        // Let go of only once the lock is released: the last owner of a stream or a share ends it.
        std::vector<std::shared_ptr<StreamC>> gone;
        std::shared_ptr<Handshake> handshake;
        std::shared_ptr<StreamC> stream;
        FramingStreamConfig cfg;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (handshakes_ >= handshakeLimit) return;
            while (!waiting_.empty()) {
                Waiting next = std::move(waiting_.front());
                waiting_.pop_front();
                handshake = next.handshake.lock();
                stream = next.stream.lock();
                if (handshake && stream) {
                    cfg = next.cfg;
                    break;
                }
                // Gone while it waited: it takes no place.
                if (stream) gone.push_back(std::move(stream));
                handshake.reset();
            }
            if (!handshake) return;
            ++handshakes_;
            handshake->counted = true;
        }
        if (stream->open(cfg)) continue;
        // Ended while it waited (given up or aborted): its place goes to the next one.
        handshake->counted = false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (handshakes_ > 0) --handshakes_;
    }
}

// One open with a limit: it ends once, when the stream settles or the limit passes, whichever
// comes first. Holds the stream weakly: the stream holds this (its settled handler) until it
// settles, and the caller holds the stream.
struct FramingStreamManagerImpl::Opening {
    Opening(OpenedHandler h, unsigned limit) : opened(std::move(h)), limitMs(limit), timer(io()) {}

    void end() {
        OpenedHandler handler;
        std::shared_ptr<StreamC> stream;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (ended) return;
            ended = true;
            handler.swap(opened);
            stream = weak.lock();
            timer.cancel();
        }
        if (stream && stream->isOpen()) {
            handler(stream);
            return;
        }
        if (stream) {
            if (stream->isClosed()) {
                TLOG_WARN << "Stream refused by the peer";
            } else {
                TLOG_WARN << "Can't open stream within " << limitMs << " ms";
            }
            // Nobody takes the stream given up on: abort it so that the peer learns, and let it go.
            stream->forceClose();
            stream->release();
        }
        handler(nullptr);
    }

    std::mutex mutex;
    OpenedHandler opened;
    const unsigned limitMs;
    boost::asio::steady_timer timer;
    std::weak_ptr<StreamC> weak;
    bool ended = false;
};

std::shared_ptr<StreamingInterface> FramingStreamManagerImpl::openAsync(const std::shared_ptr<Framing>& framing,
                                                                        const FramingStreamConfig& cfg,
                                                                        unsigned limitMs, OpenedHandler opened) {
    std::shared_ptr<Opening> opening;
    return beginOpen(framing, cfg, limitMs, std::move(opened), opening);
}

std::shared_ptr<StreamC> FramingStreamManagerImpl::beginOpen(const std::shared_ptr<Framing>& framing,
                                                             const FramingStreamConfig& cfg, unsigned limitMs,
                                                             OpenedHandler opened, std::shared_ptr<Opening>& opening) {
    opening = std::make_shared<Opening>(std::move(opened), limitMs);
    // Held until the stream is known to the opening: its settling is posted, and may run at once
    // on another io thread.
    std::lock_guard<std::mutex> lock(opening->mutex);
    const std::shared_ptr<Opening> ending = opening;
    std::shared_ptr<StreamC> stream = start(framing, cfg, [ending] { ending->end(); });
    if (!stream) {
        opening->opened = nullptr;
        opening->ended = true;
        return {};
    }
    opening->weak = stream;
    opening->timer.expires_after(std::chrono::milliseconds(limitMs));
    opening->timer.async_wait([ending](const boost::system::error_code& error) {
        if (!error) ending->end();
    });
    return stream;
}

std::shared_ptr<StreamingInterface> FramingStreamManagerImpl::open(const std::shared_ptr<Framing>& framing,
                                                                   const FramingStreamConfig& cfg, unsigned limitMs) {
    struct Result {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::shared_ptr<StreamingInterface> stream;
    };
    auto result = std::make_shared<Result>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::shared_ptr<Opening> opening;
    const std::shared_ptr<StreamC> stream =
        beginOpen(framing, cfg, limitMs,
                  [result](const std::shared_ptr<StreamingInterface>& s) {
                      {
                          std::lock_guard<std::mutex> lock(result->mutex);
                          result->stream = s;
                          result->done = true;
                      }
                      result->changed.notify_all();
                  },
                  opening);
    if (!stream) return {};
    {
        std::unique_lock<std::mutex> lock(result->mutex);
        if (result->changed.wait_until(lock, deadline, [&] { return result->done; })) return result->stream;
    }
    // The limit has passed: the open ends here, whether or not the io service has run its timer.
    opening->end();
    std::lock_guard<std::mutex> lock(result->mutex);
    return result->stream;
}

void FramingStreamManagerImpl::put(const std::shared_ptr<Framing>& framing, const std::shared_ptr<Packet>& packet) {
    if (!packet) return;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queueClosed_) return;
        if (draining_) {
            if (queue_.size() >= packetQueueLimit) {
                const uint64_t n = ++dropped_;
                if (n == 1 || n % 1000 == 0) {
                    TLOG_WARN << "Stream packet queue full (" << packetQueueLimit << "): dropped " << n << " packets";
                }
                return;
            }
            queue_.emplace_back(framing, packet);
            return;
        }
        // A new turn takes this packet with it; the bound counts the packets waiting behind.
        draining_ = true;
        if (!io().get_executor().running_in_this_thread()) {
            boost::asio::post(io(), [self = shared_from_this(), item = Item(framing, packet)]() { self->drain(item); });
            return;
        }
    }
    // Received on an io thread with no turn running: this thread takes the turn at once instead
    // of waking another one for it.
    drain(Item(framing, packet));
}

void FramingStreamManagerImpl::drain(const Item& first) {
    // Bounded, so that one busy framing does not hold an io thread for ever.
    constexpr unsigned batch = 64;
    deliver(first);
    for (unsigned i = 1; i < batch; ++i) {
        Item item;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (queueClosed_ || queue_.empty()) {
                draining_ = false;
                return;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        deliver(item);
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queueClosed_ || queue_.empty()) {
        draining_ = false;
        return;
    }
    boost::asio::post(io(), [self = shared_from_this(), item = std::move(queue_.front())]() { self->drain(item); });
    queue_.pop_front();
}

void FramingStreamManagerImpl::deliver(const Item& item) {
    const std::shared_ptr<Framing>& framing = std::get<0>(item);
    const std::shared_ptr<Packet>& packet = std::get<1>(item);
    const uint16_t tag = packet->tag();
    const uint8_t* window = nullptr;
    unsigned windowLength = 0;
    const bool hasWindow = windowOf(*packet, window, windowLength);
    std::shared_ptr<StreamC> stream;
    bool acceptIt = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = streams_.find(tag);
        if (it != streams_.end()) {
            TLOG_TRACE << "Found stream with tag " << tag;
            stream = it->second.lock();
        } else if (hasWindow) {
            telvo_win_info info{};
            acceptIt = listening_ && incoming_ && telvo_stream_read_window(window, windowLength, &info) &&
                       info.type == TELVO_WIN_SYN;
            if (acceptIt) {
                streams_[tag] = std::weak_ptr<StreamC>();
            } else {
                buildAndSendResetPacket(framing, tag, window, windowLength);
            }
        }
    }
    if (acceptIt) {
        FramingStreamConfig cfg;
        IncomingHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cfg = listenConfig_;
            handler = incoming_;
        }
        stream = StreamC::create(framing, tag);
        if (of(framing).get() != this) addStream(stream);
        // Its own timer keeps the stream alive until the handler takes it.
        std::weak_ptr<StreamC> weak = stream;
        stream->whenSettled([handler, weak]() {
            if (auto s = weak.lock()) handler(s);
        });
        stream->listen(cfg);
    }
    if (stream) stream->put(packet);
}

void FramingStreamManagerImpl::buildAndSendResetPacket(const std::shared_ptr<Framing>& framing, uint16_t tag,
                                                       const uint8_t* window, unsigned length) {
    telvo_win_info received{};
    if (!framing || !telvo_stream_read_window(window, length, &received)) return;
    if (received.type & TELVO_WIN_RST) return;
    telvo_win_info answer{};
    telvo_stream_make_rst_response_window(&received, &answer);
    uint8_t bytes[TELVO_WIN_MAX_LENGTH + 2];
    uint16_t encoded = sizeof bytes;
    if (!telvo_stream_encode_window(&answer, bytes, &encoded)) return;
    Framing::payloads_t payloads{std::make_shared<PayloadWindow>(bytes, encoded)};
    Buffer empty;
    framing->send(empty, tag, true, payloads);
}

}  // namespace telvo
