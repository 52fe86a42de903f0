#include "comm/local_connection/local_connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <deque>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "comm/local_connection/local_discovery.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

class LocalConnectionImpl : public std::enable_shared_from_this<LocalConnectionImpl> {
public:
    explicit LocalConnectionImpl(LocalConnectionOptions options)
        : options_(std::move(options)), strand_(boost::asio::make_strand(TelvoIoServiceSingleton::instance())) {}

    void init(LocalConnection::Callback callback) {
        const uint16_t port = options_.port ? *options_.port : Configuration::instance->uDevicePort(false);
        auto self = shared_from_this();
        auto strand = strand_;
        if (options_.psk) {
            // Anyone on the network can answer first in the device's name: with a key, every
            // answer that offers the keyed connect is tried in turn until one of them proves the
            // key, while discovery goes on listening.
            keyedCallback_ = std::move(callback);
            discovery_ = std::make_unique<LocalDiscoverOne>(
                options_.deviceId, port,
                [self, strand](const LocalDiscoveredPeer& peer) {
                    boost::asio::post(strand, [self, peer] { self->candidateFound(peer); });
                },
                [self, strand](boost::system::error_code, LocalDiscoveredPeer) {
                    boost::asio::post(strand, [self] { self->discoveryEnded(); });
                });
            return;
        }
        discovery_ = std::make_unique<LocalDiscoverOne>(
            options_.deviceId, port, [self, strand, callback](boost::system::error_code ec, LocalDiscoveredPeer peer) {
                boost::asio::post(strand, [self, callback, ec, peer] { self->deviceDiscovered(ec, peer, callback); });
            });
    }

    void abort() {
        auto self = shared_from_this();
        boost::asio::post(strand_, [self] {
            self->aborted_ = true;
            self->candidates_.clear();
            self->discovery_.reset();
            self->unencrypted_.reset();
            self->psk_.reset();
        });
    }

private:
    // An attempt calls its callback as a plain function on whichever io thread it finishes on: an
    // executor bound to the callback would never be asked, so the outcome is posted to the strand
    // here, where every other step of this connection runs.
    template <typename Outcome, typename Handler>
    std::function<void(Outcome)> onStrand(Handler handler) {
        auto strand = strand_;
        return [strand, handler](Outcome outcome) {
            boost::asio::post(strand, [handler, outcome]() mutable { handler(std::move(outcome)); });
        };
    }

    // ---- with a key: one keyed attempt at a time over every answer offering the key

    void candidateFound(const LocalDiscoveredPeer& peer) {
        if (!keyedCallback_ || aborted_) return;
        if (!peer.info.hasInfo(MicroInfo::LOCAL_CONNECTION_PSK)) {
            // A device (or anyone answering in its name) must not talk the client down to an
            // unauthenticated connect.
            sawKeylessAnswer_ = true;
            return;
        }
        candidates_.push_back(peer);
        tryNextCandidate();
    }

    void tryNextCandidate() {
        if (!keyedCallback_ || attemptRunning_) return;
        if (aborted_ || candidates_.empty()) {
            if (aborted_ || discoveryEnded_) endKeyed();
            return;
        }
        const LocalDiscoveredPeer peer = candidates_.front();
        candidates_.pop_front();
        attemptRunning_ = true;
        ++attempts_;
        auto self = shared_from_this();
        psk_ = std::make_unique<LocalPskConnection>(
            options_, peer, onStrand<LocalPskConnection::Outcome>([self](LocalPskConnection::Outcome outcome) {
                self->keyedAttemptEnded(std::move(outcome));
            }));
    }

    void keyedAttemptEnded(LocalPskConnection::Outcome outcome) {
        attemptRunning_ = false;
        if (!keyedCallback_) return;
        if (auto* result = boost::get<LocalPskResult>(&outcome)) {
            LocalConnection::Callback callback;
            callback.swap(keyedCallback_);
            candidates_.clear();
            discovery_.reset();
            callback(LocalConnectionResult(*result));
            return;
        }
        lastError_ = boost::get<boost::system::error_code>(outcome);
        if (attempts_ > 1 || !candidates_.empty()) {
            TLOG_WARN << "Keyed local connect to an answer for '" << options_.deviceId
                      << "' failed: " << lastError_.message() << "; trying the next answer if any";
        }
        tryNextCandidate();
    }

    void discoveryEnded() {
        discoveryEnded_ = true;
        tryNextCandidate();
    }

    // Nothing left to try: the last attempt's error, else why there was none.
    void endKeyed() {
        LocalConnection::Callback callback;
        callback.swap(keyedCallback_);
        if (!callback) return;
        discovery_.reset();
        boost::system::error_code ec = lastError_;
        if (aborted_ && attempts_ > 0) ec = make_error_code(err_canceled);
        if (!ec) ec = make_error_code(sawKeylessAnswer_ && !aborted_ ? err_psk_connect_unsupported : err_device_not_found);
        callback(LocalConnectionResult(ec));
    }

    // ---- without a key

    void deviceDiscovered(boost::system::error_code ec, const LocalDiscoveredPeer& peer,
                          const LocalConnection::Callback& callback) {
        if (ec) {
            callback(LocalConnectionResult(ec));
            return;
        }
        // An outcome that was already on its way when the attempt was aborted starts nothing.
        if (aborted_) {
            callback(LocalConnectionResult(make_error_code(err_canceled)));
            return;
        }
        if (peer.info.hasInfo(MicroInfo::LOCAL_CONNECTION)) {
            TLOG_WARN << "Local connection to '" << peer.deviceId << "' at " << peer.endpoint
                      << " is unencrypted and unauthenticated: no pre-shared key is set for the device and it "
                         "announces unencrypted local connects";
            createUnencryptedConnection(peer, callback);
        } else {
            TLOG_WARN << "Local connection to '" << peer.deviceId << "' at " << peer.endpoint
                      << " takes the legacy path without a local handshake: no pre-shared key is set for the "
                         "device and it announces no local connect";
            createLegacyConnection(peer, callback);
        }
    }

    void createUnencryptedConnection(const LocalDiscoveredPeer& peer, const LocalConnection::Callback& callback) {
        unencrypted_ = std::make_unique<LocalUnencryptedConnection>(
            options_, peer,
            onStrand<LocalUnencryptedConnection::Outcome>([callback](LocalUnencryptedConnection::Outcome outcome) {
                if (auto* ec = boost::get<boost::system::error_code>(&outcome)) {
                    callback(LocalConnectionResult(*ec));
                } else {
                    callback(LocalConnectionResult(boost::get<LocalUnencryptedResult>(outcome)));
                }
            }));
    }

    void createLegacyConnection(const LocalDiscoveredPeer& peer, const LocalConnection::Callback& callback) {
        LocalLegacyResult result{peer.endpoint, MicroInfo()};
        boost::asio::post(strand_, [callback, result] { callback(LocalConnectionResult(result)); });
    }

    LocalConnection::Callback keyedCallback_;
    std::deque<LocalDiscoveredPeer> candidates_;
    bool attemptRunning_ = false;
    bool discoveryEnded_ = false;
    bool sawKeylessAnswer_ = false;
    int attempts_ = 0;
    boost::system::error_code lastError_;
    std::unique_ptr<LocalDiscoverOne> discovery_;
    std::unique_ptr<LocalUnencryptedConnection> unencrypted_;
    std::unique_ptr<LocalPskConnection> psk_;
    LocalConnectionOptions options_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    bool aborted_ = false;
};

LocalConnection::LocalConnection(LocalConnectionOptions options, Callback callback)
    : impl_(std::make_shared<LocalConnectionImpl>(std::move(options))) {
    impl_->init(std::move(callback));
}

LocalConnection::~LocalConnection() { abort(); }

void LocalConnection::abort() { impl_->abort(); }

}  // namespace telvo
