/*
 * Helpers that open, bound and drain loopback sockets, plus a small threaded server to connect
 * them to. Sockets are held by a move-only owner, while the send, read and serve functions take a
 * plain descriptor and leave closing to whoever owns it. The server binds and listens in its
 * constructor, so its port can be used as soon as construction ends. Its destructor first stops
 * the accepting thread, then waits for each serving thread.
 */
#pragma once

// Plain blocking TCP on loopback for the tunnel tests: endpoints on the device's side (threads
// serving each connection) and the application's clients, every call bounded by a time-out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telvo::test {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    // The source is set to -1 so that only one of the two objects closes the descriptor.
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        // Zero is a valid descriptor, so only negative values count as empty.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

inline void setTimeouts(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    // Whole seconds and the remainder go in separate fields: 1500 ms becomes 1 s and 500000 us. A
    // limit of zero would turn the time-outs off.
    tv.tv_sec = static_cast<long>(limit.count() / 1000);
    tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline sockaddr_in loopbackAddress(uint16_t port, const char* address = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A connected client, or -1 (refused, or no answer within the limit).
inline Fd connectTo(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20),
                    const char* address = "127.0.0.1") {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    // Set before connecting, because on Linux the send time-out also bounds a blocking connect.
    setTimeouts(fd.get(), limit);
    const sockaddr_in a = loopbackAddress(port, address);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
    return fd;
}

inline bool sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. A
        // send may take only part of the data, hence the loop.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads until the end (true) or an error or the socket's time-out (false).
inline bool readToEnd(int fd, std::vector<uint8_t>& out, size_t limit = SIZE_MAX) {
    uint8_t buffer[64 * 1024];
    // The limit counts bytes already in the vector and is checked only between reads, so the last
    // read can overshoot it. Reaching it also returns true.
    while (out.size() < limit) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        if (n < 0) return false;
        out.insert(out.end(), buffer, buffer + n);
    }
    return true;
}

// A TCP endpoint on 127.0.0.1 serving each connection on a thread of its own.
class TcpServer {
public:
    using Serve = std::function<void(int fd)>;

    explicit TcpServer(Serve serve) : serve_(std::move(serve)) {
        listen_ = Fd(::socket(AF_INET, SOCK_STREAM, 0));
        int one = 1;
        ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Port 0 lets the kernel pick a free port, which getsockname reads back below.
        sockaddr_in a = loopbackAddress(0);
        ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_.get(), 64);
        socklen_t length = sizeof a;
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listen_.get(), nullptr, nullptr);
                if (fd < 0) return;
                if (stopping_) {
                    ::close(fd);
                    return;
                }
                ++accepted_;
                std::lock_guard<std::mutex> lock(mutex_);
                threads_.emplace_back([this, fd] {
                    setTimeouts(fd, std::chrono::seconds(30));
                    // The callback borrows the descriptor and must not close it: this thread does
                    // so afterwards.
                    serve_(fd);
                    ::close(fd);
                });
            }
        });
    }
    ~TcpServer() {
        // Set before the shutdown wakes the blocked accept, so a connection accepted from then on
        // is closed unserved and uncounted.
        stopping_ = true;
        ::shutdown(listen_.get(), SHUT_RDWR);
        // Joined before the serving threads, so nothing can be added to the vector while it is
        // walked.
        acceptor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : threads_) t.join();
    }
    uint16_t port() const { return port_; }
    unsigned accepted() const { return accepted_.load(); }

    // Sends back what it reads; after the client's end, ends its own.
    static void echo(int fd) {
        uint8_t buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (!sendAll(fd, buffer, static_cast<size_t>(n))) break;
        }
        ::shutdown(fd, SHUT_WR);
    }

private:
    Serve serve_;
    Fd listen_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> accepted_{0};
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then let go).
inline uint16_t closedPort() {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopbackAddress(0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

}  // namespace telvo::test
