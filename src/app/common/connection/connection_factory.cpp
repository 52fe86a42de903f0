/*
 * Runs one connect per call on the calling thread and turns its outcome into a wrapped connection
 * or an event code. An accepted request is entered in the pending set, run through the client peer
 * with a fresh record, wrapped by FramingConnectionAdapter on success, then taken out of the set
 * and reported to the session as ended. The pending set and the request's handle are what an
 * aborting thread shares with the connecting one. The set's mutex is free during the connect
 * itself, which lets an abort reach it.
 */
#include "app/common/connection/connection_factory.h"

#include <chrono>
#include <iomanip>
#include <sstream>

#include "app/common/connection/connection_data.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "app/common/connection/reachability_probe.h"
#include "base/configuration.h"
#include "base/event.h"
#include "base/log.h"
#include "util/groupname.h"
#include "util/topic/telvo_topic_service.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {
const char* const kConnectionName = "(self)->TelvoServer";
const char* const kConnectedTopic = "topicConnectedToRemote";
constexpr int kNoInternetAccess = 2000049;
}  // namespace

// Does the work behind the public factory. pending_, guarded by mutex_, holds a request from the
// moment the session accepts it until connectTo() has returned, so concurrent connects each have
// their own entry.
class FramingConnectionAdapterFactoryImpl {
public:
    explicit FramingConnectionAdapterFactoryImpl(const std::shared_ptr<ConnectingSession>& session)
        : session_(session) {}

    bool createConnectionToHost(std::shared_ptr<AbstractConnection>& connection, const std::string& deviceId,
                                int& eventCode);
    bool abortPendingConnectionRequests();

private:
    bool connectTo(std::shared_ptr<AbstractConnection>& connection, const std::string& deviceId,
                   const std::shared_ptr<ClientPeerInterface>& peer, const std::string& connectionName,
                   const std::shared_ptr<PendingConnectionRequest>& pending, int& eventCode, std::string& label);

    std::shared_ptr<ConnectingSession> session_;
    std::mutex mutex_;
    std::set<std::shared_ptr<PendingConnectionRequest>> pending_;
};

bool FramingConnectionAdapterFactoryImpl::createConnectionToHost(std::shared_ptr<AbstractConnection>& connection,
                                                                 const std::string& deviceId, int& eventCode) {
    // Clears the caller's pointer first, so a failing return leaves it empty.
    connection.reset();
    if (!session_ || !session_->isLoggedIn()) {
        eventCode = Event::NOT_LOGGED_IN;
        TLOG_WARN << "Tried to establish data connection on a closed Telvo connection";
        return false;
    }
    auto pending = std::make_shared<PendingConnectionRequest>(session_);
    // Comes before the insert: a refused request has left nothing behind, so this return skips the
    // erase and the endConnect() that an accepted one needs.
    if (!session_->beginConnect(pending)) {
        eventCode = Event::NOT_LOGGED_IN;
        TLOG_WARN << "Tried to establish data connection on a closing Telvo connection";
        return false;
    }
    {
        // The lock ends with this block because connectTo() can block for many seconds, and
        // abortPendingConnectionRequests() needs the same mutex to stop it.
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.insert(pending);
    }
    std::string label;
    std::shared_ptr<AbstractConnection> made;
    const bool ok = connectTo(made, deviceId, session_->connectingPeer(), kConnectionName, pending, eventCode, label);
    connection = made;
    if (ok) {
        pending->complete();
        TelvoTopicService::accessInstance()->notify(kConnectedTopic, deviceId);
        TLOG_INFO << "Connected to telvo host " << deviceId << ": " << label;
    } else {
        TLOG_WARN << "Could not connect to telvo host " << deviceId << ": " << Event::name(eventCode);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.erase(pending);
    }
    session_->endConnect(pending);
    return ok;
}

bool FramingConnectionAdapterFactoryImpl::connectTo(std::shared_ptr<AbstractConnection>& connection,
                                                    const std::string& deviceId,
                                                    const std::shared_ptr<ClientPeerInterface>& peer,
                                                    const std::string& connectionName,
                                                    const std::shared_ptr<PendingConnectionRequest>& pending,
                                                    int& eventCode, std::string& label) {
    TLOG_DEBUG << "Telvo connect request to peer " << deviceId;
    // Catches an abort made between the insert and here, before a probe or record is set up. Later
    // ones are caught through the handle or by the checks after the connect.
    if (pending->isAbortRequested()) {
        eventCode = Event::USER_ABORT;
        TLOG_DEBUG << "Connection request was aborted while waiting on mutex";
        return false;
    }
    if (!peer) {
        // Logged out between the check and here.
        eventCode = Event::NOT_LOGGED_IN;
        return false;
    }

    // Runs beside the connect and stops when this function returns. A deployment that names no
    // portal host has nothing to probe: the connect's own code stands.
    std::shared_ptr<ReachabilityProbe> probe;
    const std::string portal = Configuration::instance->urlPortalHost(false);
    if (ReachabilityProbe::isProbeable(portal)) {
        probe = ReachabilityProbe::create(portal);
        probe->start();
    }

    // The crypto helper starts empty. The handle ties the record to the request: the connect id
    // the peer publishes there is how an abort finds the running connect.
    auto data = std::make_shared<ClientPeerConnectData>(std::shared_ptr<CryptoHelper>(), pending->getConnectionHandle());
    TLOG_DEBUG << "CP: Invoking connectTo() " << deviceId << " on cp instance " << peer.get();
    int encryption = 0;
    if (GroupName::isUnencryptedDevice(deviceId.c_str())) {
        TLOG_WARN << "Potentially disabling crypto on uTelvo GSP connection request";
        encryption = 1;
    }

    const auto started = std::chrono::steady_clock::now();
    ConnectionData::connect_t result = ConnectionData::FAILURE;
    try {
        result = data->connectTo(peer, deviceId, encryption);
    } catch (const std::exception& e) {
        TLOG_ERROR << "Connect to " << deviceId << " failed: " << e.what();
        // Gives a throwing connect a real failure code: 0 would read as success, and -1 would be
        // turned into CONNECT_TIMEOUT below. A positive code already in the record is kept.
        if (data->eventCode() <= 0) data->setEventCode(Event::UNSPECIFIED_ERROR);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    eventCode = data->eventCode();
    if (TLOG_ENABLED(LogMask::debug)) {
        std::ostringstream printed;
        data->print(printed);
        TLOG_DEBUG << "connectTo() " << deviceId << " on cp instance " << peer.get() << " returned "
                   << ConnectionData::connectResultStr(result) << " and ec=" << eventCode << " in " << std::fixed
                   << std::setprecision(3) << seconds << " seconds, cpd: " << printed.str();
    }

    if (result != ConnectionData::FAILURE) {
        // The connect can succeed just as an abort arrives. The abort wins: no framing is made
        // from the record and the caller gets USER_ABORT.
        if (pending->isAbortRequested()) {
            eventCode = Event::USER_ABORT;
            TLOG_DEBUG << "Abort was requested during connectTo()";
            return false;
        }
        std::shared_ptr<AbstractConnection> made;
        if (!FramingConnectionAdapter::create(made, *data)) {
            // Read again because create() may have changed it. If the connect wrote 0 and no
            // framing could be made, the copy taken above is still 0 while the record now holds
            // CONNECTION_ERROR.
            eventCode = data->eventCode();
            TLOG_ERROR << "Could not create Telvo Connection";
            return false;
        }
        connection = made;
        label = data->label();
        // Replaces the name the adapter took from its framing, which create() requests with an
        // empty name.
        connection->setName(connectionName);
        TLOG_INFO << "CONNECTED (" << connectionName << ")";
        return true;
    }

    if (pending->isAbortRequested()) {
        eventCode = Event::USER_ABORT;
    } else if (eventCode == -1) {
        // The connect automata wrote nothing: the client peer gave up waiting for them.
        eventCode = Event::CONNECT_TIMEOUT;
    }
    if (probe && probe->done() && !probe->succeeded()) eventCode = kNoInternetAccess;
    TLOG_ERROR << "A connection error occurred when establishing connection to " << deviceId << " (" << eventCode
               << "): " << Event::name(eventCode);
    return false;
}

bool FramingConnectionAdapterFactoryImpl::abortPendingConnectionRequests() {
    // Held throughout so the set cannot change while it is walked; a connect that finishes
    // meanwhile waits for it before erasing its request.
    std::lock_guard<std::mutex> lock(mutex_);
    bool status = true;
    for (const auto& request : pending_) {
        TLOG_TRACE << "Aborting pending connection ";
        // abort() stands left of && so that it runs for each request even after an earlier one
        // failed. Results of false then true leave the status false; an empty set gives true.
        status = request->abort() && status;
        TLOG_DEBUG << "Aborted pending connection " << (status ? "succeeded" : "failed");
    }
    if (pending_.empty())
        TLOG_TRACE << "No pending connection requests to abort";
    else
        TLOG_TRACE << "Abort sequence finished, status is " << (status ? 1 : 0);
    return status;
}

FramingConnectionAdapterFactory::FramingConnectionAdapterFactory(const std::shared_ptr<ConnectingSession>& session)
    : impl_(std::make_unique<FramingConnectionAdapterFactoryImpl>(session)) {}

// Defaulted here, where the implementation class is complete, since std::unique_ptr needs the full
// type to delete it.
FramingConnectionAdapterFactory::~FramingConnectionAdapterFactory() = default;

bool FramingConnectionAdapterFactory::createConnectionToHost(std::shared_ptr<AbstractConnection>& connection,
                                                             const std::string& deviceId, int& eventCode) {
    return impl_->createConnectionToHost(connection, deviceId, eventCode);
}

bool FramingConnectionAdapterFactory::abortPendingConnectionRequests() {
    return impl_->abortPendingConnectionRequests();
}

}  // namespace telvo
