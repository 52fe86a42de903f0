/*
 * Accepts streams from the framing's stream manager and runs one session per stream, with the
 * service taken from the options. A session is a chain of asynchronous reads and writes in which
 * each completion starts the next step, and it ends in a single close, release and report to the
 * owner. The sessions share the owner's atomic counters and hold the owner, while the manager's
 * callback refers to it only weakly.
 */
#include "peers/device/device_streams.h"

#include "comm/framing/framing.h"
#include "comm/streaming/framing_stream_manager_impl.h"
#include "comm/streaming/streaming_interface.h"

#include <algorithm>
#include <vector>

namespace telvo {
namespace device {

bool parseStreamService(const std::string& text, StreamServiceOptions& options) {
    if (text == "echo") {
        options.service = StreamService::echo;
    } else if (text == "tunnel") {
        options.service = StreamService::tunnel;
    } else if (text == "sink") {
        options.service = StreamService::sink;
    } else if (text == "refuse") {
        options.service = StreamService::refuse;
    } else if (text.rfind("source:", 0) == 0 && text.size() > 7 &&
               text.find_first_not_of("0123456789", 7) == std::string::npos && text.size() <= 7 + 15) {
        // At most 15 digits get here, so the conversion cannot overflow 64 bits. "source:300"
        // sends 300 bytes; "source:" alone is refused.
        options.service = StreamService::source;
        options.sourceBytes = std::stoull(text.substr(7));
    } else {
        return false;
    }
    return true;
}

FramingStreamConfig defaultStreamConfig() {
    FramingStreamConfig c;
    c.recvWindow = c.sendWindow = 512;
    c.recvPacketSize = c.sendPacketSize = 1300;
    c.maxRetrans = 12;
    c.timeoutMsec = 1000;
    c.wsrf = c.sack = true;
    return c;
}

// One accepted stream and its service. Each step holds the session; the session holds the
// stream until it has ended, then releases it.
class DeviceStreams::Session : public std::enable_shared_from_this<Session> {
public:
    Session(const std::shared_ptr<DeviceStreams>& owner, const std::shared_ptr<StreamingInterface>& stream)
        : owner_(owner), stream_(stream), buffer_(64 * 1024) {}

    void start() {
        if (stream_->isClosed()) {
            finish();
            return;
        }
        // A source writes and reads at the same time; the read loop is what notices the opener's
        // end.
        if (owner_->options_.service == StreamService::source) writeSource();
        read();
    }

private:
    void read() {
        auto self = shared_from_this();
        stream_->asyncReadSome(buffer_.data(), buffer_.size(), [self](const boost::system::error_code& error,
                                                                      unsigned n) { self->onRead(error, n); });
    }

    void onRead(const boost::system::error_code& error, unsigned n) {
        if (error || n == 0) {
            // The opener's end (or an abort): answer with our own end once everything is out.
            readDone_ = true;
            // A source still writing is not cut off here; writeSource() finishes the session
            // later. Each side sets its own atomic flag before testing the other's, so at least
            // one of them sees both set, and finishing_ lets just one through.
            if (owner_->options_.service != StreamService::source || sourceDone_) finish();
            return;
        }
        owner_->received_ += n;
        if (owner_->options_.service == StreamService::echo) {
            auto self = shared_from_this();
            // The next read waits for this write, because both use buffer_.
            stream_->asyncWriteAll(buffer_.data(), n, [self](const boost::system::error_code& e, unsigned written) {
                self->owner_->sent_ += written;
                if (e) {
                    self->finish();
                } else {
                    self->read();
                }
            });
            return;
        }
        read();
    }

    void writeSource() {
        uint64_t left = owner_->options_.sourceBytes - sourceOffset_;
        if (left == 0) {
            sourceDone_ = true;
            stream_->closeWrite();
            if (readDone_) finish();
            return;
        }
        // With 100000 bytes to send, the chunks are 65536 and then 34464 bytes; the next call
        // finds nothing left and closes the writing side.
        chunk_.resize(static_cast<std::size_t>(std::min<uint64_t>(left, 64 * 1024)));
        // The pattern follows the offset in the whole stream, not in the chunk: the second chunk
        // starts with 65536 % 251 = 25.
        for (std::size_t i = 0; i < chunk_.size(); ++i) chunk_[i] = sourcePatternByte(sourceOffset_ + i);
        auto self = shared_from_this();
        stream_->asyncWriteAll(chunk_.data(), chunk_.size(), [self](const boost::system::error_code& e, unsigned n) {
            self->sourceOffset_ += n;
            self->owner_->sent_ += n;
            if (e) {
                self->sourceDone_ = true;
                self->finish();
            } else {
                self->writeSource();
            }
        });
    }

    void finish() {
        // Several completions may get here, on different threads; the exchange lets the first one
        // close the stream.
        if (finishing_.exchange(true)) return;
        auto self = shared_from_this();
        stream_->asyncClose([self](const boost::system::error_code&) {
            // Released before it is reported, so a stream counted as finished no longer holds
            // engine resources through this session.
            self->stream_->release();
            self->owner_->streamFinished();
        });
    }

    std::shared_ptr<DeviceStreams> owner_;
    std::shared_ptr<StreamingInterface> stream_;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> chunk_;
    uint64_t sourceOffset_ = 0;
    // Reads and the source's writes complete on different io threads.
    std::atomic<bool> readDone_{false};
    std::atomic<bool> sourceDone_{false};
    std::atomic<bool> finishing_{false};
};

std::shared_ptr<DeviceStreams> DeviceStreams::serve(const std::shared_ptr<Framing>& framing,
                                                    const StreamServiceOptions& options) {
    std::shared_ptr<DeviceStreams> streams(new DeviceStreams(options));
    auto manager = FramingStreamManagerImpl::of(framing);
    if (!manager) return {};
    // A strong reference would let the manager's callback keep this object alive. A stream that
    // arrives after it is gone is closed and released at once.
    std::weak_ptr<DeviceStreams> weak = streams;
    manager->acceptIncoming(options.config, [weak](const std::shared_ptr<StreamingInterface>& stream) {
        if (auto self = weak.lock()) {
            self->start(stream);
        } else {
            stream->forceClose();
            stream->release();
        }
    });
    return streams;
}

void DeviceStreams::streamFinished() {
    ++finished_;
    if (options_.finished) options_.finished();
}

void DeviceStreams::start(const std::shared_ptr<StreamingInterface>& stream) {
    ++accepted_;
    if (options_.service == StreamService::tunnel) {
        startTunnel(stream);
        return;
    }
    // Nothing stores the session: its pending completion handlers are what keep it alive.
    std::make_shared<Session>(shared_from_this(), stream)->start();
}

}  // namespace device
}  // namespace telvo
