/*
 * Plays a device in its boot loader: one thread alternates between broadcasting its presence and
 * serving TFTP requests, one transfer at a time. run() reads a request, records its name and hands
 * it to serveRead() or serveWrite(), which talk to that client until the transfer ends; no
 * announcements leave meanwhile. Tests on other threads see requests and the uploaded image
 * through fields guarded by mutex_, and changed_ wakes those that wait. start() comes first, and
 * stop() joins the thread before closing its sockets.
 */
#include "peers/bootloader/sim_bootloader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace telvo::testpeers {
namespace {

// A data block shorter than this ends a transfer in either direction.
constexpr int kBlock = 512;
// With kRetryMs, a client that falls silent is given up after 5 x 500 ms = 2.5 s.
constexpr int kRetries = 5;
constexpr int kRetryMs = 500;

// The sim's own TFTP encoding, written apart from the library's so that the two check each other.
std::vector<uint8_t> packet(uint16_t opcode, uint16_t number, const uint8_t* data = nullptr, std::size_t n = 0) {
    std::vector<uint8_t> p{static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(opcode), static_cast<uint8_t>(number >> 8),
                           static_cast<uint8_t>(number)};
    if (n > 0) p.insert(p.end(), data, data + n);
    return p;
}

// The error code takes the place of the block number, and the text must end with a zero byte.
std::vector<uint8_t> errorPacket(uint16_t code, const std::string& text) {
    std::vector<uint8_t> p = packet(5, code);
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    return p;
}

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Waits for a datagram from the client on the socket; its length, or -1 after the time.
int receiveFrom(int sock, const sockaddr_in& client, uint8_t* buffer, std::size_t size, int ms) {
    // A fixed deadline, so datagrams from other senders can't prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd p{sock, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the check of the remaining time
        // decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(sock, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0 && sameEndpoint(from, client)) return static_cast<int>(n);
    }
}

}  // namespace

SimBootLoader::SimBootLoader(SimBootLoaderOptions options) : options_(std::move(options)) {}

SimBootLoader::~SimBootLoader() { stop(); }

// On failure the sockets already opened stay in the members, and stop() closes them, at the latest
// from the destructor.
bool SimBootLoader::start(std::string& error) {
    serverFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    announceFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (serverFd_ < 0 || announceFd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(options_.tftpPort);
    ::inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr);
    if (::bind(serverFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = "bind " + options_.address + ":" + std::to_string(options_.tftpPort) + ": " + std::strerror(errno);
        return false;
    }
    // Announcements leave from the device's own address.
    a.sin_port = 0;
    if (::bind(announceFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = std::string("bind announcer: ") + std::strerror(errno);
        return false;
    }
    // Started only after both binds, so a request sent once start() has returned true finds the
    // socket bound.
    thread_ = std::thread([this] { run(); });
    return true;
}

// The join must come before the closes because the thread still uses both sockets. An idle run()
// notices the flag within about 50 ms, a transfer after its current wait. A second call finds
// nothing left to do.
void SimBootLoader::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (serverFd_ >= 0) ::close(serverFd_);
    if (announceFd_ >= 0) ::close(announceFd_);
    serverFd_ = announceFd_ = -1;
}

void SimBootLoader::announce() {
    std::vector<uint8_t> datagram;
    if (options_.macAsText) {
        char text[64];
        const auto& m = options_.mac;
        std::snprintf(text, sizeof text, "BOOT mac=%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        // Sent without the terminating zero: "BOOT mac=" and 17 characters of address make 26
        // bytes.
        datagram.assign(text, text + std::strlen(text));
    } else {
        // The three-byte tag and the six address bytes make a datagram of 9 bytes.
        datagram = {'B', 'L', 0};
        datagram.insert(datagram.end(), options_.mac.begin(), options_.mac.end());
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options_.announcePort);
    ::inet_pton(AF_INET, options_.announceTo.c_str(), &to.sin_addr);
    ::sendto(announceFd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void SimBootLoader::run() {
    auto nextAnnouncement = std::chrono::steady_clock::now();
    uint8_t buffer[1500];
    while (!stop_) {
        if (std::chrono::steady_clock::now() >= nextAnnouncement) {
            announce();
            nextAnnouncement = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        }
        pollfd p{serverFd_, POLLIN, 0};
        // The 50 ms limit paces the announcements and also bounds how long stop() waits for an
        // idle thread.
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in client{};
        socklen_t len = sizeof client;
        const ssize_t n = ::recvfrom(serverFd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &len);
        if (n < 4) continue;
        const uint16_t opcode = u16(buffer);
        // Only read (1) and write (2) requests open a transfer; late acknowledgements or data that
        // reach this port are dropped.
        if (opcode != 1 && opcode != 2) continue;
        // The name follows the opcode up to a zero byte; the n - 2 limit keeps the scan inside the
        // datagram if there is none. The transfer mode after it is not looked at.
        const std::string name(reinterpret_cast<const char*>(buffer + 2), ::strnlen(reinterpret_cast<const char*>(buffer + 2), n - 2));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(name);
        }
        changed_.notify_all();
        // Recorded above first, so waitForRequests() works for a silent device too.
        if (options_.silent) continue;
        int sock = serverFd_;
        if (options_.answerFromNewPort) {
            // The port is left at 0, so the system picks a fresh one for this transfer.
            sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr);
            ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (opcode == 1) {
            serveRead(sock, name, client);
        } else {
            serveWrite(sock, client);
        }
        if (sock != serverFd_) ::close(sock);
    }
}

void SimBootLoader::serveRead(int sock, const std::string& name, const sockaddr_in& client) {
    auto send = [&](const std::vector<uint8_t>& p) {
        ::sendto(sock, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
    };
    const auto it = options_.files.find(name);
    if (it == options_.files.end()) {
        send(errorPacket(1, "File not found"));
        return;
    }
    const std::vector<uint8_t>& file = it->second;
    uint8_t buffer[1500];
    // The counter is wider than the 16 bits on the wire, so the offset stays right when the sent
    // number wraps: block 65536 goes out as 0.
    for (std::size_t block = 1;; ++block) {
        const std::size_t offset = (block - 1) * kBlock;
        // A file of 1024 bytes goes out as two full blocks and an empty third, which tells the
        // client it is over. An empty file is a single empty block.
        const std::size_t n = std::min<std::size_t>(kBlock, file.size() - offset);
        const auto data = packet(3, static_cast<uint16_t>(block), file.data() + offset, n);
        bool acked = false;
        for (int attempt = 0; attempt < kRetries && !acked && !stop_; ++attempt) {
            send(data);
            int got;
            // Other packets, such as a repeated acknowledgement of an earlier block, are skipped
            // without sending again; only 500 ms without a datagram from the client triggers the
            // next attempt.
            while ((got = receiveFrom(sock, client, buffer, sizeof buffer, kRetryMs)) >= 0) {
                if (got >= 4 && u16(buffer) == 4 && u16(buffer + 2) == static_cast<uint16_t>(block)) {
                    acked = true;
                    break;
                }
            }
        }
        if (!acked || n < kBlock) return;
    }
}

// The request's name isn't passed in: the data of any write request replaces appBin_. Clearing the
// flag first makes waitForAppBin() wait for this transfer and not succeed on an earlier one.
void SimBootLoader::serveWrite(int sock, const sockaddr_in& client) {
    auto send = [&](const std::vector<uint8_t>& p) {
        ::sendto(sock, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        appBin_.clear();
        appBinComplete_ = false;
    }
    std::vector<uint8_t> received;
    uint8_t buffer[1500];
    uint16_t last = 0;
    // Acknowledging block 0 accepts the write request and invites block 1.
    send(packet(4, 0));
    int idleRounds = 0;
    bool complete = false;
    while (!stop_ && idleRounds < kRetries) {
        // After the last block, stay a little for the empty block some clients send after it.
        const int got = receiveFrom(sock, client, buffer, sizeof buffer, complete ? 200 : kRetryMs);
        if (got < 0) {
            if (complete) break;
            ++idleRounds;
            // The last acknowledgement may have been lost, so it is repeated to get the client
            // moving.
            send(packet(4, last));
            continue;
        }
        idleRounds = 0;
        if (got < 4 || u16(buffer) != 3) continue;
        const uint16_t block = u16(buffer + 2);
        // Only the next block in order is stored; the cast lets 65535 be followed by 0. A repeated
        // block is not stored twice but is still acknowledged below.
        if (block == static_cast<uint16_t>(last + 1) && !complete) {
            received.insert(received.end(), buffer + 4, buffer + got);
            last = block;
            // Four bytes are header, so 516 received bytes are a full block and anything less is
            // the last one.
            if (got - 4 < kBlock) {
                complete = true;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    appBin_ = received;
                    appBinComplete_ = true;
                }
                changed_.notify_all();
            }
        }
        send(packet(4, block));
    }
}

bool SimBootLoader::waitForAppBin(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return appBinComplete_; });
}

// Empty until a transfer is complete, since partial data stays local to serveWrite().
std::vector<uint8_t> SimBootLoader::appBin() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return appBin_;
}

std::vector<std::string> SimBootLoader::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Counts from the start of the simulation, and a request the client repeats counts again when
// run() reads it.
bool SimBootLoader::waitForRequests(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

}  // namespace telvo::testpeers
