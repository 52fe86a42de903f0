/*
 * Listens for UDP announcements on an IPv4 port and helps to tell which device sent one. A caller
 * waits with waitReadable, then calls getAnnouncement, which takes datagrams off the socket until
 * a matcher accepts one or the queue is empty. The two MAC functions stand apart from the socket:
 * one parses an address from text, the other looks for it in a datagram's bytes, so that they can
 * be combined in a matcher.
 */
#include "app/client/impl/magic/firmware/announcement_listener.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/system/system_error.hpp>

using Udp = boost::asio::ip::udp;

// Binds to the port on all local IPv4 addresses and throws if a step fails, for example when the
// port is taken. An object that exists therefore has a bound, non-blocking socket.
AnnouncementListener::AnnouncementListener(boost::asio::io_context& io, uint16_t port) : socket_(io) {
    boost::system::error_code ec;
    socket_.open(Udp::v4(), ec);
    if (ec) throw boost::system::system_error(ec, "open");
    socket_.bind(Udp::endpoint(Udp::v4(), port), ec);
    if (ec) throw boost::system::system_error(ec, "bind");
    socket_.non_blocking(true, ec);
    if (ec) throw boost::system::system_error(ec, "open");
}

AnnouncementListener::~AnnouncementListener() {
    boost::system::error_code ec;
    // The overload with an error code keeps a failed close from throwing out of the destructor.
    socket_.close(ec);
}

bool AnnouncementListener::getAnnouncement(Udp::endpoint& sender, const char* prefix) {
    if (prefix == nullptr) return getAnnouncement(sender, Matcher());
    return getAnnouncement(sender, [prefix](const uint8_t* bytes, std::size_t length, const Udp::endpoint&) {
        return std::strncmp(prefix, reinterpret_cast<const char*>(bytes), length) == 0;
    });
}

// Datagrams the matcher refuses are consumed and lost to later calls. `sender` is written only on
// a match, and an empty matcher accepts the first datagram.
bool AnnouncementListener::getAnnouncement(Udp::endpoint& sender, const Matcher& matcher) {
    for (;;) {
        boost::system::error_code ec;
        const std::size_t available = socket_.available(ec);
        if (ec) throw boost::system::system_error(ec, "available");
        if (available == 0) {
            // An empty datagram also reads as 0 bytes available: take it off the queue so that it
            // cannot make every later check look ready.
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return false;
        }
        Udp::endpoint from;
        const std::size_t n = socket_.receive_from(boost::asio::buffer(buffer_), from, 0, ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return false;
        // Other receive errors count as no announcement, unlike a failure of available(), which
        // throws.
        if (ec && ec != boost::asio::error::message_size) return false;
        // strncmp reads up to a zero byte: keep one after the datagram.
        const std::size_t length = std::min(n, buffer_.size() - 1);
        buffer_[length] = 0;
        if (!matcher || matcher(buffer_.data(), length, from)) {
            sender = from;
            return true;
        }
    }
}

bool AnnouncementListener::waitReadable(int timeoutMs) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // poll takes a negative timeout as waiting without end, so it is raised to 0, an immediate
    // check.
    const int r = ::poll(&p, 1, std::max(timeoutMs, 0));
    // True only says that something can be read; whether it is a wanted announcement is for
    // getAnnouncement to decide. A timeout and a failed poll both give false.
    return r > 0 && (p.revents & POLLIN) != 0;
}

// Accepts twelve hex digits in either case, with optional ':' or '-' between pairs: "001122aabbcc"
// and "00-11-22-AA-BB-CC" give the same six bytes. A separator at the start, after the last pair
// or inside a pair is refused.
std::optional<std::array<uint8_t, 6>> parseMacAddress(const std::string& text) {
    std::string hex;
    char separator = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            hex += c;
        } else if ((c == ':' || c == '-') && hex.size() % 2 == 0 && !hex.empty() && hex.size() < 12 &&
                   (separator == 0 || separator == c)) {
            // Remembers the first separator, so that ':' and '-' cannot be mixed in one address.
            separator = c;
        } else {
            return std::nullopt;
        }
    }
    if (hex.size() != 12) return std::nullopt;
    std::array<uint8_t, 6> mac{};
    // Only hex digits were collected and there are exactly twelve, so stoi cannot throw; "aa"
    // becomes 170.
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return mac;
}

bool announcementCarriesMac(const uint8_t* bytes, std::size_t length, const std::array<uint8_t, 6>& mac) {
    if (bytes == nullptr) return false;
    // First the six raw bytes, at any offset; the text forms are tried only if these are absent.
    if (std::search(bytes, bytes + length, mac.begin(), mac.end()) != bytes + length) return true;
    std::string lower(reinterpret_cast<const char*>(bytes), length);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    // Tries three spellings, such as "001a2b3c4d5e", "00:1a:2b:3c:4d:5e" and "00-1a-2b-3c-4d-5e".
    // The datagram was lowered beforehand because %02x prints lower-case digits.
    for (const char* separator : {"", ":", "-"}) {
        std::string form;
        for (int i = 0; i < 6; ++i) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", mac[i]);
            if (i > 0) form += separator;
            form += pair;
        }
        if (lower.find(form) != std::string::npos) return true;
    }
    return false;
}
