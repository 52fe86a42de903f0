#include "comm/local_connection/local_keyed_connect.h"

#include <deque>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "comm/local_connection/local_discovery.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

class LocalKeyedConnectImpl : public std::enable_shared_from_this<LocalKeyedConnectImpl> {
public:
    LocalKeyedConnectImpl(LocalConnectionOptions options, LocalKeyedConnect::Callback callback)
        : options_(std::move(options)),
          callback_(std::move(callback)),
          strand_(boost::asio::make_strand(TelvoIoServiceSingleton::instance())) {}

    void start(uint16_t port) {
        auto self = shared_from_this();
        auto strand = strand_;
        discovery_ = std::make_unique<LocalDiscoverOne>(
            options_.deviceId, port,
            [self, strand](const LocalDiscoveredPeer& peer) {
                boost::asio::post(strand, [self, peer] { self->answered(peer); });
            },
            [self, strand](boost::system::error_code, LocalDiscoveredPeer) {
                boost::asio::post(strand, [self] { self->discoveryEnded(); });
            });
    }

    void abort() {
        auto self = shared_from_this();
        boost::asio::post(strand_, [self] {
            if (self->aborted_) return;
            self->aborted_ = true;
            self->waiting_.clear();
            self->discovery_.reset();
            // Each aborted attempt still reports (18), which ends the connect once none is left.
            self->stopAttempts();
            self->endIfNothingLeft();
        });
    }

private:
    void answered(LocalDiscoveredPeer peer) {
        if (!callback_ || aborted_) return;
        if (!peer.info.hasInfo(MicroInfo::LOCAL_CONNECTION_PSK)) {
            // A device (or anyone answering in its name) must not talk the client down to an
            // unauthenticated connect.
            sawKeylessAnswer_ = true;
            return;
        }
        // An answer may name any endpoint: the attempt goes to the host that answered, never to a
        // third one that the answer would have the client send to.
        if (peer.endpoint.address() != peer.answeredFrom && !peer.answeredFrom.is_unspecified()) {
            TLOG_WARN << "A local answer for '" << options_.deviceId << "' from " << peer.answeredFrom << " names "
                      << peer.endpoint << "; the keyed connect goes to the answering host";
            peer.endpoint = boost::asio::ip::udp::endpoint(peer.answeredFrom, peer.endpoint.port());
        }
        waiting_.push_back(std::move(peer));
        startWaiting();
    }

    void startWaiting() {
        while (callback_ && !aborted_ && !waiting_.empty() && attempts_.size() < LocalKeyedConnect::kSideBySide) {
            const LocalDiscoveredPeer peer = std::move(waiting_.front());
            waiting_.pop_front();
            const unsigned id = ++started_;
            auto self = shared_from_this();
            auto strand = strand_;
            attempts_[id] = std::make_unique<LocalPskConnection>(
                options_, peer, [self, strand, id](LocalPskConnection::Outcome outcome) {
                    boost::asio::post(strand, [self, id, outcome]() mutable { self->attemptEnded(id, std::move(outcome)); });
                });
        }
    }

    void attemptEnded(unsigned id, LocalPskConnection::Outcome outcome) {
        const auto found = attempts_.find(id);
        if (found == attempts_.end()) return;
        // The attempt is over: its handle goes later, off this map, so that its destructor does
        // not abort what has already ended while other attempts are being looked at.
        std::unique_ptr<LocalPskConnection> ended = std::move(found->second);
        attempts_.erase(found);
        if (!callback_) return;
        if (boost::get<LocalPskResult>(&outcome) != nullptr) {
            // The key is proven: the other attempts and the discovery end.
            waiting_.clear();
            discovery_.reset();
            stopAttempts();
            report(std::move(outcome));
            return;
        }
        lastError_ = boost::get<boost::system::error_code>(outcome);
        if (!aborted_ && (started_ > 1 || !waiting_.empty() || !attempts_.empty())) {
            TLOG_WARN << "Keyed local connect to an answer for '" << options_.deviceId
                      << "' failed: " << lastError_.message() << "; the other answers go on";
        }
        startWaiting();
        endIfNothingLeft();
    }

    void discoveryEnded() {
        discoveryEnded_ = true;
        endIfNothingLeft();
    }

    // No attempt runs or waits and no answer can come any more: the connect has failed.
    void endIfNothingLeft() {
        if (!callback_ || !attempts_.empty() || !waiting_.empty()) return;
        if (!aborted_ && !discoveryEnded_) return;
        discovery_.reset();
        boost::system::error_code ec = lastError_;
        if (aborted_ && started_ > 0) ec = make_error_code(err_canceled);
        if (!ec) ec = make_error_code(sawKeylessAnswer_ && !aborted_ ? err_psk_connect_unsupported : err_device_not_found);
        report(LocalPskConnection::Outcome(ec));
    }

    // Destroying an attempt aborts it; its report then finds it gone from the map.
    void stopAttempts() {
        std::map<unsigned, std::unique_ptr<LocalPskConnection>> running;
        running.swap(attempts_);
        running.clear();
    }

    void report(LocalPskConnection::Outcome outcome) {
        LocalKeyedConnect::Callback callback;
        callback.swap(callback_);
        if (callback) callback(std::move(outcome));
    }

    LocalConnectionOptions options_;
    LocalKeyedConnect::Callback callback_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::unique_ptr<LocalDiscoverOne> discovery_;
    std::deque<LocalDiscoveredPeer> waiting_;
    std::map<unsigned, std::unique_ptr<LocalPskConnection>> attempts_;
    unsigned started_ = 0;
    bool discoveryEnded_ = false;
    bool sawKeylessAnswer_ = false;
    bool aborted_ = false;
    boost::system::error_code lastError_;
};

LocalKeyedConnect::LocalKeyedConnect(LocalConnectionOptions options, uint16_t port, Callback callback)
    : impl_(std::make_shared<LocalKeyedConnectImpl>(std::move(options), std::move(callback))) {
    impl_->start(port);
}

LocalKeyedConnect::~LocalKeyedConnect() { abort(); }

void LocalKeyedConnect::abort() { impl_->abort(); }

}  // namespace telvo
