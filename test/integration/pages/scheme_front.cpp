/*
 * Runs a small loopback HTTP/1.1 server that turns browser requests into library calls on one
 * session. The constructor binds a port and starts an accept thread, which gives each connection a
 * thread of its own that answers one request and closes. A request is parsed by hand, mapped from
 * its Host header and target to a telvo URL, passed to the library, recorded, and sent back with
 * textual bodies rewritten. The mutex guards the thread list and the record of served requests. A
 * byte in the wake pipe tells waiting threads to stop, and the destructor joins them before
 * closing the descriptors.
 */
#include "integration/pages/scheme_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <locale>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace pagestest {

namespace {

// A browser that opens a connection and sends nothing gets dropped after this long.
constexpr int kIdleLimitMs = 30000;

// Waits until `fd` is readable or the front is stopping; false when it stops or nothing came.
bool readable(int fd, int wake) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, kIdleLimitMs);
    // The wake byte is never read out of the pipe, so one write stays visible to every thread that
    // polls it. A timeout (0) and a poll error (-1) both give false.
    return n > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0 && (fds[1].revents & POLLIN) == 0;
}

void sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a browser that has hung up produce an error here instead of a SIGPIPE
        // that would end the test process. A short send continues from the bytes already done.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool textual(const std::string& mime) {
    // Prefix matches, so a type with parameters such as "text/html; charset=utf-8" still counts.
    return mime.rfind("text/", 0) == 0 || mime.rfind("application/json", 0) == 0 ||
           mime.rfind("application/javascript", 0) == 0;
}

void respond(int fd, const std::string& status, const std::string& mime, const std::string& body) {
    sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + mime + "\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

SchemeFront::SchemeFront(telvo_opaque_handle* session) : session_(session) {
    // The standard library fills its table of narrowed characters lazily, on first use, from
    // whichever thread asks (a regular expression compiled on a serving thread while the test's
    // thread compiles another): filled here, before any serving thread, it is only read later.
    const auto& characters = std::use_facet<std::ctype<char>>(std::locale());
    for (int c = 0; c < 256; ++c) characters.narrow(static_cast<char>(c), '\0');
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose, so getsockname must follow bind to learn the real port.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("the front cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // Started last: the serving threads read the port, listener and pipe without a lock, so these
    // must be final by now.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

SchemeFront::~SchemeFront() {
    const char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
    }
    // Joined without the mutex, because serve() takes it to record its request and would deadlock
    // against a holder waiting here. The acceptor has already ended, so no thread can be added
    // after the swap.
    for (std::thread& t : connections) t.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string SchemeFront::toHttp(const std::string& text) const {
    // The pattern holds no port, so one static copy serves every instance; the port goes only into
    // the replacement.
    static const std::regex url("telvo://([A-Za-z0-9._~-]+)");
    return std::regex_replace(text, url, "http://$1.localhost:" + std::to_string(port_));
}

std::string SchemeFront::toTelvo(const std::string& text) const {
    std::call_once(patternsMade_, [this] {
        const std::string port = std::to_string(port_);
        plain_ = std::regex("http://([A-Za-z0-9._~-]+)\\.localhost:" + port);
        encoded_ = std::regex("http%3A%2F%2F([A-Za-z0-9._~-]+)\\.localhost%3A" + port, std::regex::icase);
    });
    // With port 4000, "http%3A%2F%2Fdev1.localhost%3A4000%2Fx" becomes "telvo%3A%2F%2Fdev1%2Fx".
    // The encoded pattern ignores case since escapes may be written %3a or %3A.
    return std::regex_replace(std::regex_replace(text, plain_, "telvo://$1"), encoded_, "telvo%3A%2F%2F$1");
}

std::vector<SchemeFront::Served> SchemeFront::served() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return served_;
}

void SchemeFront::acceptLoop() {
    while (readable(listener_, wake_[0])) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void SchemeFront::serve(int fd) {
    std::string request;
    char buffer[16384];
    size_t headerEnd;
    // Headers may arrive in several pieces; bytes received past the blank line are the start of
    // the body.
    while ((headerEnd = request.find("\r\n\r\n")) == std::string::npos) {
        if (!readable(fd, wake_[0])) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<size_t>(n));
    }
    std::istringstream head(request.substr(0, headerEnd));
    std::string method;
    std::string target;
    head >> method >> target;
    std::string line;
    std::getline(head, line);
    std::string host;
    std::string contentType = "application/x-www-form-urlencoded";
    size_t contentLength = 0;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        // A value of spaces only becomes empty, as npos erases to the end.
        value.erase(0, value.find_first_not_of(' '));
        if (name == "host") host = value;
        if (name == "content-type") contentType = value;
        if (name == "content-length") contentLength = std::stoul(value);
    }
    std::string body = request.substr(headerEnd + 4);
    while (body.size() < contentLength) {
        if (!readable(fd, wake_[0])) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        body.append(buffer, static_cast<size_t>(n));
    }
    const std::string suffix = ".localhost:" + std::to_string(port_);
    // For port 4000 the suffix has 15 characters, so "dev1.localhost:4000" (19) leaves "dev1". The
    // size test also refuses a host with nothing before the suffix.
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
        respond(fd, "400 Bad Request", "text/plain", "not a host of the front: " + host);
        return;
    }
    if (target == "/favicon.ico") {
        // A web view asks its handler for no icon; the browser's own request gets nothing.
        respond(fd, "204 No Content", "text/plain", "");
        return;
    }
    const std::string url = "telvo://" + host.substr(0, host.size() - suffix.size()) + toTelvo(target);
    char* document = nullptr;
    size_t length = 0;
    char* mime = nullptr;
    int status;
    if (method == "POST") {
        // Cut to the declared length before rewriting, which can change the size; the library
        // therefore gets body.size(), not contentLength.
        body = toTelvo(body.substr(0, contentLength));
        status = telvoSubmitPostData(session_, url.c_str(), body.data(), body.size(), contentType.c_str(), &document,
                                     &length, &mime);
    } else {
        status = telvoFetchUrl(session_, url.c_str(), &document, &length, &mime);
    }
    std::string answer = document != nullptr ? std::string(document, length) : std::string();
    std::string type = mime != nullptr ? mime : "";
    telvoFree(document);
    telvoFree(mime);
    {
        // Recorded before the answer is sent, so a client that has its response to a library
        // request will find the entry in served().
        std::lock_guard<std::mutex> lock(mutex_);
        served_.push_back({method, url, status, type});
    }
    if (document == nullptr || type.empty()) {
        respond(fd, "502 Bad Gateway", "text/plain", "the library answered status " + std::to_string(status));
        return;
    }
    // Other types go out byte for byte, since a replacement inside binary data would corrupt it.
    respond(fd, "200 OK", type, textual(type) ? toHttp(answer) : answer);
}

}  // namespace pagestest
