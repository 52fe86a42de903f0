/*
 * Serves the files of one directory over HTTP from a single background thread. serve() accepts a
 * client, collects its request head, passes the text to answer() and writes the reply before it
 * closes the connection and takes the next one. answer() needs no socket or server object, only
 * the directory and the request text. The thread and the owner share just the atomic stop flag and
 * counters, since everything else is set before the thread starts.
 */
#include "peers/device/device_html_dd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace telvo::peers {

namespace {

// Formats in UTC because the text ends in a literal GMT; time 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string httpDate(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// The inverse of httpDate(): timegm() reads the fields as UTC, where mktime() would shift them by
// the local zone. On failure `out` is left untouched.
bool parseHttpDate(const std::string& text, time_t& out) {
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr) return false;
    out = timegm(&tm);
    return true;
}

// `headers` must be empty or whole lines that each end in CRLF, since Content-Length follows
// directly.
std::string status(int code, const char* reason, const std::string& headers, const std::string& body) {
    std::ostringstream out;
    out << "HTTP/1.1 " << code << " " << reason << "\r\n" << headers << "Content-Length: " << body.size()
        << "\r\nConnection: close\r\n\r\n" << body;
    return out.str();
}

}  // namespace

// The download flag is cleared first, so each early return reports no download and only the 200
// answer sets it.
std::string DriverBundleServer::answer(const std::string& directory, const std::string& request, bool* download) {
    if (download != nullptr) *download = false;
    std::istringstream in(request);
    std::string method, target, version;
    in >> method >> target >> version;
    if (method != "GET") return status(405, "Method Not Allowed", "", "");
    // Without a '?' find() returns npos and the whole target is kept; "/a.zip?x=1" becomes
    // "/a.zip".
    std::string path = target.substr(0, target.find('?'));
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos || path == "/") {
        return status(404, "Not Found", "", "");
    }
    const std::string file = directory + path;
    struct stat st;
    // A directory is answered like a missing file, as only regular files are served.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return status(404, "Not Found", "", "");
    const std::string lastModified = "Last-Modified: " + httpDate(st.st_mtime) + "\r\n";
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string key = "If-Modified-Since:";
        if (strncasecmp(line.c_str(), key.c_str(), key.size()) == 0) {
            time_t since = 0;
            const std::string value = line.substr(line.find_first_not_of(' ', key.size()));
            // Equal times count as unchanged: with a file time of 1000, a date of 1000 gives 304
            // and 999 gives the full file. A date that cannot be parsed also leads to the full
            // file.
            if (parseHttpDate(value, since) && since >= st.st_mtime) return status(304, "Not Modified", lastModified, "");
        }
    }
    std::ifstream body(file, std::ios::binary);
    std::ostringstream content;
    content << body.rdbuf();
    if (download != nullptr) *download = true;
    return status(200, "OK", lastModified + "Content-Type: application/zip\r\n", content.str());
}

DriverBundleServer::DriverBundleServer(const std::string& directory, const std::string& address, uint16_t port)
    : directory_(directory) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // The destructor does not run when a constructor throws, so the listener is closed here by
    // hand.
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 16) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    }
    // Port 0 lets the system choose, so the real port is read back before the thread starts and
    // port() can be called.
    socklen_t length = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the listener is closed, so serve() never polls a closed descriptor.
DriverBundleServer::~DriverBundleServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

void DriverBundleServer::serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 100 ms timeout bounds how long an idle server takes to notice stop_.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // The request head, read within a few seconds.
        std::string request;
        char buffer[4096];
        // Only polls without data count, so 50 of them allow about 5 seconds of silence in total.
        // A head that stays incomplete is still answered; an empty one has no method and gets 405.
        for (int waited = 0; request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && waited < 50;) {
            pollfd c{client, POLLIN, 0};
            if (::poll(&c, 1, 100) <= 0) {
                ++waited;
                if (stop_) break;
                continue;
            }
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        bool download = false;
        const std::string reply = answer(directory_, request, &download);
        for (size_t sent = 0; sent < reply.size();) {
            // send() may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone away into an error return instead of a SIGPIPE that would end the
            // process.
            const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ++requests_;
        if (download) ++downloads_;
        ::close(client);
    }
}

}  // namespace telvo::peers
