// The device's side of a tunnel: the stream's first line names the TCP endpoint, the device
// connects to it and forwards both ways. Each direction ends on its own: the opener's end shuts
// down the socket's sending side, the endpoint's end closes the stream's writing side; once both
// have ended the stream is closed and released.

#include "peers/device/device_streams.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <mutex>
#include <sstream>

#include "comm/streaming/streaming_interface.h"
#include "util/topic/telvo_io_service.h"

namespace telvo {
namespace device {

bool parseTunnelCommand(const std::string& line, std::string& host, int& port) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word != "tunnel") return false;
    bool version = false, tcp = false;
    host.clear();
    port = 0;
    while (in >> word) {
        if (word == "version=0") {
            version = true;
        } else if (word == "type=tcp") {
            tcp = true;
        } else if (word.rfind("host=", 0) == 0) {
            host = word.substr(5);
        } else if (word.rfind("port=", 0) == 0) {
            const std::string digits = word.substr(5);
            // Five digits at most keep stoi in range; a value such as 99999 passes here and is
            // refused by the range check at the end.
            if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
                return false;
            }
            port = std::stoi(digits);
        } else {
            return false;
        }
    }
    // A line without a host means the device itself, like "localhost", and the literal address
    // avoids depending on name resolution.
    if (host.empty() || host == "localhost") host = "127.0.0.1";
    return version && tcp && port > 0 && port <= 65535;
}

// One tunnel from its command line to its close: read the line, resolve, connect, then run two
// independent copy loops, one per direction. The flags that tell which direction has ended are
// plain bools, so they may be touched only on the strand. Handlers capture a shared pointer to the
// session, which keeps its buffers valid while an operation is pending.
class DeviceStreams::TunnelSession : public std::enable_shared_from_this<TunnelSession> {
public:
    TunnelSession(const std::shared_ptr<DeviceStreams>& owner, const std::shared_ptr<StreamingInterface>& stream)
        : owner_(owner),
          stream_(stream),
          strand_(boost::asio::make_strand(TelvoIoServiceSingleton::instance())),
          socket_(strand_),
          resolver_(strand_) {}

    void start() { readLine(); }

private:
    static constexpr std::size_t kLineLimit = 1024;

    void readLine() {
        auto self = shared_from_this();
        stream_->asyncReadSome(fromStream_.data(), fromStream_.size(),
                               [self](const boost::system::error_code& e, unsigned n) {
                                   // The stream completes outside the strand, so the result is
                                   // posted there before any session state is touched.
                                   boost::asio::post(self->strand_, [self, e, n] { self->onLine(e, n); });
                               });
    }

    void onLine(const boost::system::error_code& error, unsigned n) {
        if (error || n == 0) return refuse();
        // The command line may arrive in several pieces; they are collected until a newline shows
        // up.
        line_.append(fromStream_.data(), n);
        const std::size_t end = line_.find('\n');
        if (end == std::string::npos) {
            // Checked only while the newline is missing, to stop an opener that never sends one.
            // With one read of up to 65536 bytes on top of the limit, line_ stays within 66560
            // bytes.
            if (line_.size() > kLineLimit) return refuse();
            return readLine();
        }
        // Whatever follows the newline already belongs to the tunnelled data: after "port=80\nabc"
        // the endpoint must still receive "abc".
        pending_ = line_.substr(end + 1);
        std::string host;
        int port = 0;
        if (!parseTunnelCommand(line_.substr(0, end), host, port)) return refuse();
        auto self = shared_from_this();
        // The resolver and the socket are built on the strand, so their handlers run there without
        // an extra post.
        resolver_.async_resolve(host, std::to_string(port),
                                [self](const boost::system::error_code& e,
                                       const boost::asio::ip::tcp::resolver::results_type& endpoints) {
                                    if (e) return self->refuse();
                                    boost::asio::async_connect(
                                        self->socket_, endpoints,
                                        [self](const boost::system::error_code& c, const boost::asio::ip::tcp::endpoint&) {
                                            if (c) return self->refuse();
                                            self->connected();
                                        });
                                });
    }

    void connected() {
        // Reading from the endpoint starts first, since it may speak before the opener sends
        // anything.
        readSocket();
        if (pending_.empty()) return readStream();
        auto self = shared_from_this();
        // The stream is not read again until these bytes are written, which keeps the opener's
        // data in order and avoids two overlapping writes on the socket.
        boost::asio::async_write(socket_, boost::asio::buffer(pending_),
                                 [self](const boost::system::error_code& e, std::size_t) {
                                     if (e) return self->streamDirectionDone(true);
                                     self->readStream();
                                 });
    }

    // opener to endpoint
    void readStream() {
        auto self = shared_from_this();
        stream_->asyncReadSome(fromStream_.data(), fromStream_.size(),
                               [self](const boost::system::error_code& e, unsigned n) {
                                   boost::asio::post(self->strand_, [self, e, n] {
                                       if (e || n == 0) return self->streamDirectionDone(false);
                                       self->owner_->received_ += n;
                                       // The next stream read waits for this write: it would
                                       // overwrite fromStream_, and waiting also slows the opener
                                       // to the endpoint's pace.
                                       boost::asio::async_write(self->socket_, boost::asio::buffer(self->fromStream_.data(), n),
                                                                [self](const boost::system::error_code& w, std::size_t) {
                                                                    if (w) return self->streamDirectionDone(true);
                                                                    self->readStream();
                                                                });
                                   });
                               });
    }

    // `failed` tells a broken socket write from the opener's own end. After a normal end only the
    // sending side is shut down, so the endpoint can still answer; after a failure the stream is
    // aborted too, as the opener's data can no longer be delivered.
    void streamDirectionDone(bool failed) {
        if (streamDone_) return;
        streamDone_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        if (failed) stream_->forceClose();
        // Whichever direction ends second closes the session.
        if (socketDone_) finish();
    }

    // endpoint to opener
    void readSocket() {
        auto self = shared_from_this();
        socket_.async_read_some(boost::asio::buffer(fromSocket_), [self](const boost::system::error_code& e, std::size_t n) {
            if (e || n == 0) return self->socketDirectionDone();
            self->stream_->asyncWriteAll(self->fromSocket_.data(), n,
                                         [self, n](const boost::system::error_code& w, unsigned written) {
                                             // The counter is atomic and can be updated off the
                                             // strand; the rest of the step is posted.
                                             self->owner_->sent_ += written;
                                             boost::asio::post(self->strand_, [self, w, written, n] {
                                                 // A short write counts as a failure, because reading
                                                 // on would leave a gap in the data.
                                                 if (w || written != n) {
                                                     // The opener is gone: nothing more to read from the endpoint.
                                                     boost::system::error_code ignored;
                                                     self->socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_receive,
                                                                            ignored);
                                                     return self->socketDirectionDone();
                                                 }
                                                 self->readSocket();
                                             });
                                         });
        });
    }

    void socketDirectionDone() {
        if (socketDone_) return;
        socketDone_ = true;
        // Ends only the device's writing side, so the opener may go on sending until its own
        // direction is done.
        stream_->closeWrite();
        if (streamDone_) finish();
    }

    // Used only before the copy loops have started, so both directions can be marked as ended at
    // once. The stream then closes the usual way and counts as finished as well as refused.
    void refuse() {
        ++owner_->refused_;
        streamDone_ = socketDone_ = true;
        finish();
    }

    void finish() {
        if (finishing_) return;
        finishing_ = true;
        boost::system::error_code ignored;
        // Closing the socket cancels what is still pending on it; those handlers find the done
        // flags set and do nothing more.
        socket_.close(ignored);
        auto self = shared_from_this();
        // The handler holds the session until the close completes, and the stream is released
        // before the owner is told.
        stream_->asyncClose([self](const boost::system::error_code&) {
            self->stream_->release();
            self->owner_->streamFinished();
        });
    }

    std::shared_ptr<DeviceStreams> owner_;
    std::shared_ptr<StreamingInterface> stream_;
    // Every step past a completion runs here, one at a time.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp::resolver resolver_;
    // Each direction has its own buffer, because both loops run at the same time.
    std::array<char, 64 * 1024> fromStream_;
    std::array<char, 64 * 1024> fromSocket_;
    std::string line_;
    // A member rather than a local, since the asynchronous write in connected() needs the bytes
    // until it completes.
    std::string pending_;
    bool streamDone_ = false;
    bool socketDone_ = false;
    bool finishing_ = false;
};

// As with the other services, only the session's pending handlers keep it alive after this call.
void DeviceStreams::startTunnel(const std::shared_ptr<StreamingInterface>& stream) {
    std::make_shared<TunnelSession>(shared_from_this(), stream)->start();
}

}  // namespace device
}  // namespace telvo
