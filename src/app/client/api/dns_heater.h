#pragma once

// Resolves a list of host names in the background, one a second and one at a time, and throws
// the answers away: the platform's resolver cache then holds the names when a connect needs
// them. The names come from the application's hints (separated by blanks, ',', ';' or ':') and
// from the device hosts visited most recently.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace telvo {

class DnsHeater : public std::enable_shared_from_this<DnsHeater> {
public:
    // Between two lookups, and before the first.
    static constexpr std::chrono::milliseconds kPace{1000};
    static constexpr unsigned kHistoryHosts = 10;

    static std::shared_ptr<DnsHeater> create(const std::string& hints);
    ~DnsHeater();
    DnsHeater(const DnsHeater&) = delete;
    DnsHeater& operator=(const DnsHeater&) = delete;

    void run();
    void stop();
    // The names still to resolve, in order.
    std::vector<std::string> hosts();

    // The hints split into names (empty pieces dropped).
    static std::vector<std::string> splitHints(const std::string& hints);

private:
    explicit DnsHeater(const std::string& hints);
    void startDnsLookup(const boost::system::error_code& error);
    void onResolve(const boost::system::error_code& error);

    std::vector<std::string> hosts_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
    std::unique_ptr<boost::asio::ip::udp::resolver> resolver_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
};

}  // namespace telvo
