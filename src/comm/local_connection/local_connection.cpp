/*
 * Turns one set of options into one connect attempt. With a pre-shared key LocalKeyedConnect does
 * all the work; without one, LocalDiscoverOne finds the device, and what it announces selects the
 * unencrypted or the legacy path. Outcomes and aborts are posted to one strand, so the steps after
 * init() do not overlap and need no lock. The handle only points to the shared implementation,
 * which pending handlers can keep alive after the handle is gone.
 */
#include "comm/local_connection/local_connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/telvo_error.h"
#include "comm/local_connection/local_discovery.h"
#include "comm/local_connection/local_keyed_connect.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

class LocalConnectionImpl : public std::enable_shared_from_this<LocalConnectionImpl> {
public:
    explicit LocalConnectionImpl(LocalConnectionOptions options)
        : options_(std::move(options)), strand_(boost::asio::make_strand(TelvoIoServiceSingleton::instance())) {}

    // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object.
    void init(LocalConnection::Callback callback) {
        const uint16_t port = options_.port ? *options_.port : Configuration::instance->uDevicePort(false);
        auto self = shared_from_this();
        auto strand = strand_;
        // A key settles the path: the return below means a failed keyed connect is reported as it
        // is and does not fall back to an unencrypted one.
        if (options_.psk) {
            keyed_ = std::make_unique<LocalKeyedConnect>(
                options_, port, onStrand<LocalKeyedConnect::Outcome>([callback](LocalKeyedConnect::Outcome outcome) {
                    if (auto* result = boost::get<LocalPskResult>(&outcome)) {
                        callback(LocalConnectionResult(*result));
                    } else {
                        callback(LocalConnectionResult(boost::get<boost::system::error_code>(outcome)));
                    }
                }));
            return;
        }
        // The callback holds self, so the implementation still exists when the answer arrives. It
        // comes on an io thread and is passed on to the strand before any member is touched.
        discovery_ = std::make_unique<LocalDiscoverOne>(
            options_.deviceId, port, [self, strand, callback](boost::system::error_code ec, LocalDiscoveredPeer peer) {
                boost::asio::post(strand, [self, callback, ec, peer] { self->deviceDiscovered(ec, peer, callback); });
            });
    }

    void abort() {
        auto self = shared_from_this();
        // Posting lets any thread call this, and self carries the object past the handle's
        // destructor. The flag stops a discovery result queued behind this step from starting a
        // connection. Repeated calls are harmless here, as resetting an empty pointer does
        // nothing.
        boost::asio::post(strand_, [self] {
            self->aborted_ = true;
            if (self->keyed_) self->keyed_->abort();
            self->discovery_.reset();
            self->unencrypted_.reset();
        });
    }

private:
    // An attempt calls its callback as a plain function on whichever io thread it finishes on: an
    // executor bound to the callback would never be asked, so the outcome is posted to the strand
    // here, where every other step of this connection runs.
    template <typename Outcome, typename Handler>
    std::function<void(Outcome)> onStrand(Handler handler) {
        // Copies the strand instead of holding self, so the outcome is delivered even if the
        // implementation has been destroyed by then.
        auto strand = strand_;
        return [strand, handler](Outcome outcome) {
            boost::asio::post(strand, [handler, outcome]() mutable { handler(std::move(outcome)); });
        };
    }

    // ---- without a key

    void deviceDiscovered(boost::system::error_code ec, const LocalDiscoveredPeer& peer,
                          const LocalConnection::Callback& callback) {
        // Tested before aborted_, so an abort during discovery reports the discovery error, such
        // as err_device_not_found, and err_canceled is left for a device that had already been
        // found.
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
        // Only the endpoint is passed on; the info is a default MicroInfo, not the one the device
        // announced.
        LocalLegacyResult result{peer.endpoint, MicroInfo()};
        boost::asio::post(strand_, [callback, result] { callback(LocalConnectionResult(result)); });
    }

    std::unique_ptr<LocalKeyedConnect> keyed_;
    std::unique_ptr<LocalDiscoverOne> discovery_;
    std::unique_ptr<LocalUnencryptedConnection> unencrypted_;
    LocalConnectionOptions options_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    // Read and written only on the strand, hence a plain bool.
    bool aborted_ = false;
};

LocalConnection::LocalConnection(LocalConnectionOptions options, Callback callback)
    : impl_(std::make_shared<LocalConnectionImpl>(std::move(options))) {
    impl_->init(std::move(callback));
}

// Does not wait: the abort is only queued, and the callback may still run afterwards.
LocalConnection::~LocalConnection() { abort(); }

void LocalConnection::abort() { impl_->abort(); }

}  // namespace telvo
