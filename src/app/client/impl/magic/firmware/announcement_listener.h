#pragma once

// Listens on UDP port 22022 for the datagram by which a device in its boot loader announces itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

class AnnouncementListener {
public:
    static constexpr uint16_t kPort = 22022;
    typedef std::function<bool(const uint8_t* bytes, std::size_t length, const boost::asio::ip::udp::endpoint& sender)>
        Matcher;

    // Opens and binds the socket on every local address; raises boost::system::system_error
    // ("open" or "bind") when that fails.
    explicit AnnouncementListener(boost::asio::io_context& io, uint16_t port = kPort);
    ~AnnouncementListener();
    AnnouncementListener(const AnnouncementListener&) = delete;
    AnnouncementListener& operator=(const AnnouncementListener&) = delete;

    // Never blocks: false when no matching datagram is waiting. With a prefix, a datagram matches
    // when strncmp(prefix, datagram, its length) finds them equal; without one, any datagram does.
    bool getAnnouncement(boost::asio::ip::udp::endpoint& sender, const char* prefix);
    // The same with a matcher of the caller; datagrams it refuses are dropped.
    bool getAnnouncement(boost::asio::ip::udp::endpoint& sender, const Matcher& matcher);
    // Blocks until a datagram is waiting or the time is up; true when one is waiting.
    bool waitReadable(int timeoutMs);

private:
    boost::asio::ip::udp::socket socket_;
    std::array<uint8_t, 1500> buffer_;
};

// A MAC address given as six hexadecimal pairs, separated by ':' or '-' or not at all.
std::optional<std::array<uint8_t, 6>> parseMacAddress(const std::string& text);
// Whether an announcement carries the MAC address: as its six bytes, or as text in any of the
// forms parseMacAddress reads, in either case.
bool announcementCarriesMac(const uint8_t* bytes, std::size_t length, const std::array<uint8_t, 6>& mac);
