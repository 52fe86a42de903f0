#include "app/client/impl/utelvo_stream/utelvo_stream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/system/error_code.hpp>

#include "app/client/impl/proxy/utelvo_tunnel_manager.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo/utelvo_framing_view.h"
#include "app/client/impl/utelvo_stream/keep_alive_object.h"
#include "base/configuration.h"
#include "app/client/impl/proxy/tunnel_events.h"
#include "base/event.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/streaming/framing_stream_manager_impl.h"
#include "comm/streaming/streamc_error.h"
#include "comm/streaming/streaming_interface.h"
#include "util/http_utils.h"
#include "util/nicewait.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

// The engine counts in unsigned; longer writes go in pieces.
constexpr std::size_t kWritePiece = std::size_t{1} << 30;

// The parameters of a new stream, from the configuration as it stands now.
FramingStreamConfig configuredStreamConfig() {
    const Configuration* conf = Configuration::instance;
    FramingStreamConfig c;
    c.recvWindow = static_cast<uint16_t>(conf->streamDefaultRecvWindowSize(false));
    c.sendWindow = static_cast<uint16_t>(conf->streamDefaultSendWindowSize(false));
    c.recvPacketSize = c.sendPacketSize = static_cast<uint16_t>(conf->streamDefaultPacketSize(false));
    c.maxRetrans = static_cast<uint16_t>(conf->streamDefaultMaxRetrans(false));
    c.timeoutMsec = static_cast<uint16_t>(conf->streamDefaultTimeoutMsec(false));
    c.wsrf = c.sack = c.recvWindow != 0;
    return c;
}

// The framing under a connection made by the connection layer; empty for another kind of
// connection or one without a framing.
std::shared_ptr<Framing> framingOf(const std::shared_ptr<UTelvoLink>& connection) {
    const auto view = std::dynamic_pointer_cast<UTelvoFramingView>(connection->framing());
    return view ? view->framing() : nullptr;
}

bool framingSettled(const std::shared_ptr<UTelvoLink>& connection) {
    if (!connection->isOpen()) return false;
    const std::shared_ptr<UTelvoFraming> framing = connection->framing();
    return framing && framing->isUnique();
}

// The session's connection to the device from its tunnel connection pool, which tunnels share:
// the pooled one when open, else a new one, pooled. Empty with an event code otherwise.
std::shared_ptr<UTelvoLink> sessionConnection(const std::shared_ptr<SessionInterface>& session, const std::string& host,
                                              int& error) {
    const std::string url = "telvo://" + host + "/";
    std::string parsed;
    // A name that is not a host on its own (a path, a port, user data) would reach another device.
    if (!HttpUtils::extractHostFromUrl(url, parsed) || parsed != host) {
        error = Event::INVALID_URL;
        return nullptr;
    }
    const std::shared_ptr<UTelvoTunnelManager> pool = UTelvoTunnelManager::of(session);
    if (!pool) {
        error = Event::NOT_LOGGED_IN;
        return nullptr;
    }
    return pool->getOrCreateConnection(host, session, error);
}

}  // namespace

// A read that finds nothing hands the engine a read of its own and sleeps until that completes.
// The engine fills this object's buffer, never the caller's: a read that timed out has returned,
// its engine read stays pending, and whatever that brings is handed out first by the next read.
struct UTelvoStream::ReadState {
    // Room for one engine read.
    static constexpr std::size_t kCapacity = 64 * 1024;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<char> buffer;
    // Delivered by the engine and not yet handed out: buffer[offset, offset + count).
    std::size_t offset = 0;
    std::size_t count = 0;
    // An engine read is pending; while it is, no other read may take data from the stream, or
    // the bytes it brings would come after later ones.
    bool armed = false;
    // The engine let a pending read go without completing it.
    bool dropped = false;
    // The stream was ended through this object.
    bool ended = false;
};

// Owned by the completion handler of one engine read: when the engine drops the handler without
// calling it, the read waiting for it learns so instead of sleeping on.
struct UTelvoStream::ReadTicket {
    explicit ReadTicket(std::shared_ptr<ReadState> s) : state(std::move(s)) {}
    ~ReadTicket() {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (delivered) return;
            state->armed = false;
            state->dropped = true;
        }
        state->changed.notify_all();
    }
    ReadTicket(const ReadTicket&) = delete;
    ReadTicket& operator=(const ReadTicket&) = delete;

    const std::shared_ptr<ReadState> state;
    bool delivered = false;
};

// The bytes of a timed write and its progress. The engine holds the bytes until it has taken them
// all, also after the write that handed them over has returned.
struct UTelvoStream::WriteState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<char> bytes;
    // Handed to the engine and not yet all taken.
    bool pending = false;
    // How the last handed-over bytes ended.
    int result = UTELVO_STREAM_SUCCESS;
};

// Owned by the completion handlers of one timed write: when the engine drops them uncalled, the
// write is over as failed instead of pending for ever.
struct UTelvoStream::WriteTicket {
    explicit WriteTicket(std::shared_ptr<WriteState> s) : state(std::move(s)) {}
    ~WriteTicket() { done(UTELVO_STREAM_CLOSED); }
    void done(int result) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!state->pending || finished) return;
            finished = true;
            state->pending = false;
            state->result = result;
        }
        state->changed.notify_all();
    }
    WriteTicket(const WriteTicket&) = delete;
    WriteTicket& operator=(const WriteTicket&) = delete;

    const std::shared_ptr<WriteState> state;
    bool finished = false;
};

UTelvoStream::UTelvoStream(std::shared_ptr<SessionInterface> session, std::string host)
    : session_(std::move(session)),
      host_(std::move(host)),
      reads_(std::make_shared<ReadState>()),
      writes_(std::make_shared<WriteState>()) {}

UTelvoStream::~UTelvoStream() {
    // A stream given up without a close (shutdown, a failed open) is aborted, so that the device
    // does not keep it; the engine may then let it go.
    finish(true);
}

int UTelvoStream::open() {
    TLOG_TRACE << "streamOpen begin " << host_;
    int error = 0;
    std::shared_ptr<UTelvoLink> connection = sessionConnection(session_, host_, error);
    if (!connection) {
        // The pool hands out connections to micro devices only.
        if (error == tunnel_event::UNSUPPORTED_OBJECT_TYPE) {
            TLOG_ERROR << "Peer is not micro streaming capable";
            return UTELVO_STREAM_NOT_SUPPORTED;
        }
        TLOG_ERROR << "Could not create connection to " << host_ << ", error " << error;
        return UTELVO_STREAM_NO_CONNECTION;
    }
    const auto config = std::make_shared<FramingStreamConfig>(configuredStreamConfig());
    if (getStreamFromControlConnection(connection, stream_, config) != 0) return UTELVO_STREAM_FAILED;
    connection_ = connection;
    return UTELVO_STREAM_SUCCESS;
}

bool UTelvoStream::waitUntilSettled(const std::shared_ptr<UTelvoLink>& connection, unsigned limitMs) {
    if (!connection) return false;
    const std::shared_ptr<Framing> framing = framingOf(connection);
    if (!framing || framingSettled(connection)) return framingSettled(connection);
    TLOG_TRACE << "Control framing is not yet open, waiting for up to " << limitMs << "milliseconds";
    // The framing signals its choice of a path (and its end) to the senders waiting on it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        const uint64_t token = framing->sendReadyToken();
        if (framingSettled(connection)) return true;
        // A connection that closed meanwhile never settles.
        if (!connection->isOpen()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        framing->waitSendReady(
            token, static_cast<unsigned>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
    }
}

std::shared_ptr<StreamingInterface> UTelvoStream::openStream(const std::shared_ptr<UTelvoLink>& connection,
                                                             const FramingStreamConfig& config, Opened opened) {
    const std::shared_ptr<Framing> framing = connection ? framingOf(connection) : nullptr;
    const std::shared_ptr<FramingStreamManagerImpl> manager = FramingStreamManagerImpl::of(framing);
    if (!manager) {
        TLOG_ERROR << "Internal error: unexpected connection type";
        return nullptr;
    }
    TLOG_TRACE << "Opening stream with " << config;
    // Not settled in time: the stream handshake's own limit decides.
    return manager->openAsync(framing, config, kOpenLimitMs, std::move(opened));
}

int UTelvoStream::getStreamFromControlConnection(const std::shared_ptr<UTelvoLink>& connection,
                                                 std::shared_ptr<StreamingInterface>& stream,
                                                 const std::shared_ptr<FramingStreamConfig>& config) {
    if (!connection || !config) {
        TLOG_ERROR << "Internal error: unexpected connection type";
        return 1;
    }
    waitUntilSettled(connection, kFramingSettleMs);
    const std::shared_ptr<Framing> framing = framingOf(connection);
    // Not settled in time: the stream handshake's own limit decides.
    if (!framing && connection->framing()) {
        TLOG_ERROR << "Internal error: unexpected connection type";
        return 1;
    }
    const std::shared_ptr<FramingStreamManagerImpl> manager = FramingStreamManagerImpl::of(framing);
    TLOG_TRACE << "Opening stream with " << *config;
    std::shared_ptr<StreamingInterface> opened = manager ? manager->open(framing, *config, kOpenLimitMs) : nullptr;
    if (!opened) {
        TLOG_TRACE << "Open failed";
        return 1;
    }
    if (!opened->isOpen()) {
        TLOG_ERROR << "Valid framing structure but state is not open";
        opened->close();
        opened->release();
        return 1;
    }
    stream = std::move(opened);
    return 0;
}

int UTelvoStream::readIntoBuf(char* buffer, std::size_t size, std::size_t* length) {
    if (!stream_) return UTELVO_STREAM_FAILED;
    if (size == 0) {
        // Nothing can be read into no room; waiting for data would wait for ever.
        *length = 0;
        return UTELVO_STREAM_SUCCESS;
    }
    const int limitMs = receiveTimeout_.load();
    // 0 and the negatives other than -1: one attempt, no wait.
    const bool waits = limitMs > 0 || limitMs == -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(limitMs, 0));
    ReadState& state = *reads_;
    std::unique_lock<std::mutex> lock(state.mutex);
    bool timedOut = false;
    for (;;) {
        if (state.count != 0) {
            const std::size_t n = std::min(size, state.count);
            std::memcpy(buffer, state.buffer.data() + state.offset, n);
            state.offset += n;
            state.count -= n;
            *length = n;
            TLOG_TRACE << "streamRead returns TELVO_OK with bytes: " << n;
            return UTELVO_STREAM_SUCCESS;
        }
        // The engine gave up the read it was handed, as it does when it goes away.
        if (state.dropped) return UTELVO_STREAM_CLOSED;
        // Once the stream was ended here, the order of what is left no longer matters.
        if (!state.armed || state.ended) {
            std::size_t count = 0;
            // Not under the read state's lock: the engine takes its own lock in recv, and drops or
            // completes a pending read (which takes the read state's lock) while holding it.
            lock.unlock();
            const int received = stream_->recv(buffer, size, count);
            lock.lock();
            switch (received) {
            case Framing::OK:
                *length = count;
                TLOG_TRACE << "streamRead returns TELVO_OK with bytes: " << count;
                return UTELVO_STREAM_SUCCESS;
            case Framing::NONE_AVAIL:
                if (state.ended) return UTELVO_STREAM_CLOSED;
                break;
            case Framing::CLOSED:
                return UTELVO_STREAM_CLOSED;
            case Framing::ERR:
                return UTELVO_STREAM_ABORTED;
            default:
                TLOG_ERROR << "Could not read from stream";
                return UTELVO_STREAM_FAILED;
            }
        }
        if (!waits || timedOut) {
            *length = 0;
            return UTELVO_STREAM_SUCCESS;
        }
        if (!state.armed) {
            // Data that arrives, the stream's end or its abort completes the engine read.
            if (state.buffer.empty()) state.buffer.resize(ReadState::kCapacity);
            state.armed = true;
            state.offset = 0;
            char* const room = state.buffer.data();
            const std::size_t roomSize = std::min(size, state.buffer.size());
            // Handed over without the lock: a ticket whose handler the engine drops takes it.
            lock.unlock();
            stream_->asyncReadSome(room, roomSize,
                                   [ticket = std::make_shared<ReadTicket>(reads_)](const boost::system::error_code&,
                                                                                   unsigned n) {
                                       ReadState& s = *ticket->state;
                                       {
                                           std::lock_guard<std::mutex> guard(s.mutex);
                                           ticket->delivered = true;
                                           s.armed = false;
                                           s.offset = 0;
                                           // 0 with the end or an error, which the next attempt
                                           // on the stream reports.
                                           s.count = n;
                                       }
                                       s.changed.notify_all();
                                   });
            lock.lock();
            // It may have completed already.
            continue;
        }
        if (limitMs == -1) {
            state.changed.wait(lock);
        } else {
            timedOut = state.changed.wait_until(lock, deadline) == std::cv_status::timeout;
        }
    }
}

int UTelvoStream::read(char** buffer, std::size_t* length) {
    char chunk[kReadChunk];
    std::size_t count = 0;
    const int result = readIntoBuf(chunk, sizeof chunk, &count);
    if (result != UTELVO_STREAM_SUCCESS) return result;
    // Never a null pointer, also for 0 bytes: the caller releases whatever it got.
    char* out = static_cast<char*>(std::malloc(count == 0 ? 1 : count));
    if (out == nullptr) return UTELVO_STREAM_FAILED;
    std::memcpy(out, chunk, count);
    *buffer = out;
    *length = count;
    return UTELVO_STREAM_SUCCESS;
}

int UTelvoStream::write(const char* data, std::size_t length) {
    if (!stream_) return UTELVO_STREAM_CLOSED;
    TLOG_TRACE << "Sending on stream " << static_cast<const void*>(stream_.get()) << " - open? "
               << (stream_->isOpen() ? 1 : 0) << " len " << length;
    // One write at a time: the engine keeps one pending write per stream and would drop the
    // handler of an earlier one uncalled.
    std::lock_guard<std::mutex> serial(writeMutex_);
    const int limitMs = sendTimeout_.load();
    if (limitMs != -1) return writeTimed(data, length, limitMs);
    {
        // The rest of an earlier timed write goes first.
        std::unique_lock<std::mutex> lock(writes_->mutex);
        writes_->changed.wait(lock, [this] { return !writes_->pending; });
    }
    std::size_t done = 0;
    do {
        const std::size_t piece = std::min(kWritePiece, length - done);
        // Left as failed when the engine drops the handler without calling it.
        int result = UTELVO_STREAM_CLOSED;
        {
            KeepAliveObject guard;
            stream_->asyncWriteAll(
                data + done, piece,
                [held = KeepAliveObject(guard), out = &result, piece](const boost::system::error_code&, unsigned count) {
                    (void)held;
                    // All bytes taken, or the error and the count taken before it.
                    *out = count == piece ? UTELVO_STREAM_SUCCESS : UTELVO_STREAM_CLOSED;
                });
            // Waits until the engine has completed the write or dropped the handler.
        }
        if (result != UTELVO_STREAM_SUCCESS) return result;
        done += piece;
    } while (done < length);
    return UTELVO_STREAM_SUCCESS;
}

int UTelvoStream::writeTimed(const char* data, std::size_t length, int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(limitMs, 0));
    WriteState& state = *writes_;
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.changed.wait_until(lock, deadline, [&] { return !state.pending; })) {
        TLOG_DEBUG << "Write on stream to " << host_ << " not taken within " << limitMs << " ms: buffer full";
        return UTELVO_STREAM_BUFFER_FULL;
    }
    // The rest of an earlier write could not be sent: the stream has ended.
    if (state.result != UTELVO_STREAM_SUCCESS) return state.result;
    if (length == 0) return UTELVO_STREAM_SUCCESS;
    state.bytes.assign(data, data + length);
    state.pending = true;
    lock.unlock();
    writePieces(stream_, std::make_shared<WriteTicket>(writes_), 0);
    lock.lock();
    state.changed.wait_until(lock, deadline, [&] { return !state.pending; });
    // Still pending: the bytes are the stream's now and go out in order.
    return state.pending ? UTELVO_STREAM_SUCCESS : state.result;
}

void UTelvoStream::writePieces(const std::shared_ptr<StreamingInterface>& stream,
                               const std::shared_ptr<WriteTicket>& ticket, std::size_t offset) {
    // Only this chain touches the bytes while the write is pending.
    const std::vector<char>& bytes = ticket->state->bytes;
    const std::size_t piece = std::min(kWritePiece, bytes.size() - offset);
    stream->asyncWriteAll(bytes.data() + offset, piece,
                          [stream, ticket, offset, piece](const boost::system::error_code&, unsigned count) {
                              if (count != piece) {
                                  ticket->done(UTELVO_STREAM_CLOSED);
                              } else if (offset + piece < ticket->state->bytes.size()) {
                                  writePieces(stream, ticket, offset + piece);
                              } else {
                                  ticket->done(UTELVO_STREAM_SUCCESS);
                              }
                          });
}

int UTelvoStream::close() {
    if (!stream_) return UTELVO_STREAM_SUCCESS;
    NiceWait wait(kCloseLimitMs);
    bool acknowledged = false;
    char scratch[kReadChunk];
    for (;;) {
        stream_->close();
        // As a socket's close: once the device has our end, the rest of the orderly close (its
        // own end, the wait that follows) needs nothing from the caller.
        if (stream_->endAcknowledged()) {
            acknowledged = true;
            break;
        }
        // The application reads no more: what the device still sends is consumed here. A bounded
        // amount per round, so that a device that keeps sending cannot hold the close here.
        std::size_t count = 0;
        for (int i = 0; i < 64 && stream_->recv(scratch, sizeof scratch, count) == Framing::OK; ++i) {
        }
        if (wait.timeOut()) break;
    }
    if (!acknowledged) {
        TLOG_DEBUG << "Stream to " << host_ << " did not close within " << kCloseLimitMs << " ms; aborted";
    }
    finish(!acknowledged, acknowledged);
    return UTELVO_STREAM_SUCCESS;
}

namespace {

// Keeps a stream whose end the device has acknowledged until the engine has completed the
// orderly close: what the device still sends is read and dropped (the close completes only
// after the device's end was read), and the stream is released once it is closed. A device
// that never ends its side is ended with the connection that carries the stream.
class Lingering : public std::enable_shared_from_this<Lingering> {
public:
    explicit Lingering(std::shared_ptr<StreamingInterface> stream) : stream_(std::move(stream)) {}
    void start() {
        auto self = shared_from_this();
        stream_->asyncClose([self](const boost::system::error_code&) { self->stream_->release(); });
        readOn();
    }

private:
    void readOn() {
        auto self = shared_from_this();
        stream_->asyncReadSome(scratch_.data(), scratch_.size(), [self](const boost::system::error_code& error,
                                                                        unsigned n) {
            if (!error && n != 0) self->readOn();
        });
    }

    const std::shared_ptr<StreamingInterface> stream_;
    std::vector<char> scratch_ = std::vector<char>(16 * 1024);
};

}  // namespace

void UTelvoStream::finish(bool abort, bool linger) {
    if (!stream_ || released_.exchange(true)) return;
    // An abort completes a write or read still waiting on another thread.
    if (abort && !stream_->isClosed()) stream_->forceClose();
    if (linger && !stream_->isClosed()) {
        std::make_shared<Lingering>(stream_)->start();
    } else {
        stream_->release();
    }
    // A read waiting on another thread ends now, whether or not the engine still completes its read.
    {
        std::lock_guard<std::mutex> lock(reads_->mutex);
        reads_->ended = true;
    }
    reads_->changed.notify_all();
}

bool UTelvoStream::isOpen() { return stream_ && stream_->isOpen(); }

int UTelvoStream::connectionType(int& kind) {
    if (!stream_) return UTELVO_STREAM_FAILED;
    // A connection that has gone, or has no framing, is of no known kind.
    const std::shared_ptr<UTelvoLink> connection = connection_.lock();
    const std::shared_ptr<UTelvoFraming> framing = connection ? connection->framing() : nullptr;
    kind = framing ? framing->framingType() : 0;
    return UTELVO_STREAM_SUCCESS;
}

int UTelvoStream::setReceiveTimeout(int milliseconds) {
    receiveTimeout_.store(milliseconds);
    return UTELVO_STREAM_SUCCESS;
}

int UTelvoStream::setSendTimeout(int milliseconds) {
    sendTimeout_.store(milliseconds);
    return UTELVO_STREAM_SUCCESS;
}

}  // namespace telvo
