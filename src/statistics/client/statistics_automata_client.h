#pragma once

// The statistics automata of a client peer: receives finished reports and sends each as one UDP
// datagram to the first of the report's basestation endpoints that takes it. It resolves no
// names and sends nowhere else. It stays while its client peer runs (idle time does not close
// it), on an io service of its own with one thread.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <deque>
#include <memory>

#include "framework/automata.h"

class Application;

namespace boost::system {
class error_code;
}

namespace telvo {

class StatisticsMessageClient;

class StatisticsAutomataClient : public Automata, public boost::enable_shared_from_this<StatisticsAutomataClient> {
public:
    // ('d', 1, 0): where reports are addressed.
    static AutomataId automataId() { return AutomataId('d', 1, 0); }

    // Constructs, then init(); the caller adds it to the application's automata list.
    static boost::shared_ptr<StatisticsAutomataClient> create(Application* application);
    ~StatisticsAutomataClient() override;

    // Opens and binds the socket (port chosen by the system). Failures are not reported: every
    // send then fails and is logged.
    void init();
    void event(boost::shared_ptr<Message> message) override;
    // Stops the io service; reports in flight are dropped.
    void close() override;

private:
    typedef std::shared_ptr<std::deque<Endpoint>> endpoints_t;

    explicit StatisticsAutomataClient(Application* application);
    void sendMessage(const boost::shared_ptr<StatisticsMessageClient>& report, const endpoints_t& endpoints);
    void messageSent(const boost::system::error_code& error, const boost::shared_ptr<StatisticsMessageClient>& report,
                     const endpoints_t& endpoints);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace telvo
