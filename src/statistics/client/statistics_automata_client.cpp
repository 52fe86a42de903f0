/*
 * Sends a statistics report as one UDP datagram, trying its endpoints in order until a send
 * succeeds. event() takes the report, copies its endpoint list and posts the work to the
 * automata's own io service. sendMessage() takes the front endpoint off that list and starts an
 * asynchronous send; messageSent() ends the chain on success or calls sendMessage() again with
 * what remains. The socket has to be opened by init() first, which create() sees to.
 */
#include "statistics/client/statistics_automata_client.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <limits>

#include "base/log.h"
#include "framework/telvo_udp_socket.h"
#include "statistics/client/statistics_message_client.h"
#include "util/topic/telvo_io_service.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

struct StatisticsAutomataClient::Impl {
    // Must stay declared before the socket: members are initialized in declaration order, and the
    // socket's initializer reads io.
    std::shared_ptr<TelvoIoService> io = std::make_shared<TelvoIoService>("StatisticsAutomataClient");
    // Holds the service: released last on the service's own thread, the loop outlives the socket.
    udp::socket socket{io};
};

StatisticsAutomataClient::StatisticsAutomataClient(Application* application)
    : Automata(application, automataId()), impl_(new Impl) {
    impl_->io->start(1);
    // Reports come rarely and at any time while the client peer runs: an idle reporter stays.
    setMaxIdleTime(std::numeric_limits<int>::max());
}

boost::shared_ptr<StatisticsAutomataClient> StatisticsAutomataClient::create(Application* application) {
    // Ownership by a boost::shared_ptr is required, because event() and sendMessage() call
    // shared_from_this().
    boost::shared_ptr<StatisticsAutomataClient> reporter(new StatisticsAutomataClient(application));
    reporter->init();
    return reporter;
}

StatisticsAutomataClient::~StatisticsAutomataClient() {
    boost::system::error_code ignored;
    impl_->socket.close(ignored);
    impl_->io->stop();
}

void StatisticsAutomataClient::init() {
    boost::system::error_code ec;
    // The bind is tried only when open returns a false value; port 0 lets the system choose one.
    if (!impl_->socket.open(ec)) impl_->socket.bind_port(0, ec);
}

void StatisticsAutomataClient::event(boost::shared_ptr<Message> message) {
    auto report = boost::dynamic_pointer_cast<StatisticsMessageClient>(message);
    if (!report) return;
    // Each report gets its own copy of the list, because sendMessage() consumes it; the report's
    // own list stays unchanged.
    auto endpoints = std::make_shared<std::deque<Endpoint>>(report->basestationEndpoints().begin(),
                                                             report->basestationEndpoints().end());
    if (endpoints->empty()) {
        // Only where the connect itself went: a report without such a place stays here.
        TLOG_DEBUG << "No basestation endpoint for the statistics of " << report->host() << ", report dropped";
        return;
    }
    TLOG_TRACE << "Sending statistics for " << report->host();
    boost::shared_ptr<StatisticsAutomataClient> self = shared_from_this();
    // The captures keep the automata, the report and the list alive until the posted work has run.
    boost::asio::post(impl_->io->getIoService(), [self, report, endpoints]() { self->sendMessage(report, endpoints); });
}

void StatisticsAutomataClient::sendMessage(const boost::shared_ptr<StatisticsMessageClient>& report,
                                           const endpoints_t& endpoints) {
    if (endpoints->empty()) {
        TLOG_ERROR << "Failed to send statistics message";
        return;
    }
    // Copied out before pop_front() destroys the element. Removing it now means that a retry
    // starts with the next endpoint: with A and B, a failed send to A leaves B, and a failed send
    // to B leaves nothing.
    const UdpEndpoint to = endpoints->front().endpointUdp();
    endpoints->pop_front();
    boost::shared_ptr<StatisticsAutomataClient> self = shared_from_this();
    const boost::shared_array<uint8_t> bytes = report->toBuffer();
    // The handler captures bytes although it doesn't use them: asio buffers don't own their
    // memory, so the array has to live until the send completes.
    impl_->socket.async_send_to(boost::asio::buffer(bytes.get(), report->messageBufferSize()), to,
                                [self, report, endpoints, bytes](const boost::system::error_code& error, std::size_t) {
                                    self->messageSent(error, report, endpoints);
                                });
}

void StatisticsAutomataClient::messageSent(const boost::system::error_code& error,
                                           const boost::shared_ptr<StatisticsMessageClient>& report,
                                           const endpoints_t& endpoints) {
    // No error means only that the datagram was handed over locally; UDP gives no sign of its
    // arrival, so a lost report is not sent again.
    if (!error) return;
    if (!endpoints->empty()) {
        sendMessage(report, endpoints);
        return;
    }
    TLOG_ERROR << "No more endpoints to try, the last error is " << error.message()
               << " msg length: " << report->messageBufferSize();
}

// Ends sending but leaves the socket to the destructor, which closes it and calls stop() on the
// same service again.
void StatisticsAutomataClient::close() {
    boost::system::error_code ignored;
    impl_->socket.stopSendRecv(ignored);
    impl_->io->stop();
}

}  // namespace telvo
