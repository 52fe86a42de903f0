#pragma once

// A simulated device in its boot loader, for the firmware update tests (run it inside a private
// network namespace: it binds TFTP port 69). It announces itself every 50 ms on UDP 22022, serves
// its descriptor files over TFTP and records the "app.bin" written to it. Single-threaded: one
// transfer at a time, like the boot loaders it stands in for.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telvo::testpeers {

struct SimBootLoaderOptions {
    std::string address = "127.0.0.1";  // where its TFTP server listens (port tftpPort)
    uint16_t tftpPort = 69;
    std::string announceTo = "127.0.0.1";
    uint16_t announcePort = 22022;
    std::array<uint8_t, 6> mac{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
    bool macAsText = true;        // "BOOT mac=00:1a:..." or the six raw bytes after a tag
    bool answerFromNewPort = false;  // as a standard server: each transfer from a port of its own
    bool silent = false;          // announces, never answers TFTP
    std::map<std::string, std::vector<uint8_t>> files;  // served by name
};

class SimBootLoader {
public:
    explicit SimBootLoader(SimBootLoaderOptions options);
    ~SimBootLoader();
    SimBootLoader(const SimBootLoader&) = delete;
    SimBootLoader& operator=(const SimBootLoader&) = delete;

    // Binds and starts its thread; false with the reason when the sockets cannot be set up.
    bool start(std::string& error);
    void stop();

    // Waits until a whole "app.bin" has arrived; false at the deadline.
    bool waitForAppBin(std::chrono::milliseconds limit);
    std::vector<uint8_t> appBin() const;
    // Every request seen (read and write requests, in order, by file name).
    std::vector<std::string> requests() const;
    // Waits until at least that many requests were seen.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit);

private:
    void run();
    void announce();
    void serveRead(int sock, const std::string& name, const sockaddr_in& client);
    void serveWrite(int sock, const sockaddr_in& client);

    SimBootLoaderOptions options_;
    int serverFd_ = -1;
    int announceFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> appBin_;
    bool appBinComplete_ = false;
    std::vector<std::string> requests_;
};

}  // namespace telvo::testpeers
