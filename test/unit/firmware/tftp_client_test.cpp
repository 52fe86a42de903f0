// The TFTP client against scripted peers on loopback (a port of their own instead of 69): the
// transfer identifier of RFC 1350, datagrams from strangers, waits that sleep instead of spinning.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "app/client/impl/magic/firmware/tftp_client.h"

namespace {

struct Socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    Socket() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Socket() { ::close(fd); }
    // The next datagram within 10 s, with its sender; empty at the deadline.
    std::vector<uint8_t> receive(sockaddr_in& from) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return {};
        uint8_t b[1500];
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
        return std::vector<uint8_t>(b, b + std::max<ssize_t>(n, 0));
    }
    void send(const std::vector<uint8_t>& p, const sockaddr_in& to) {
        ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

std::vector<uint8_t> data(uint16_t block, std::size_t n, uint8_t fill) {
    std::vector<uint8_t> p{0, 3, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
    p.insert(p.end(), n, fill);
    return p;
}

double threadCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The transfer continues with the port its first answer came from; a datagram from another port
// of the same host, even one that looks like the next block, is dropped.
TEST(TftpClient, LocksOntoTheFirstAnswersPortAndDropsOthers) {
    Socket listening, transfer, stranger;
    std::thread server([&] {
        sockaddr_in client{};
        const auto request = listening.receive(client);
        if (request.size() < 2 || request[1] != 1) return;
        transfer.send(data(1, 512, 0xAA), client);
        sockaddr_in from{};
        transfer.receive(from);                      // ACK 1
        stranger.send(data(2, 10, 0xEE), client);    // not the transfer's peer
        listening.send(data(2, 10, 0xEE), client);   // nor is the listening port any more
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        transfer.send(data(2, 100, 0xBB), client);
        transfer.receive(from);                      // final ACK
    });
    boost::asio::io_context io;
    TftpClient client(io, boost::asio::ip::make_address_v4("127.0.0.1"), listening.port);
    std::vector<uint8_t> buffer(1024);
    uint32_t received = 0;
    EXPECT_TRUE(client.get("system.bin", buffer.data(), 1024, received)) << client.lastError();
    server.join();
    ASSERT_EQ(612u, received);
    EXPECT_EQ(0xAA, buffer[511]);
    EXPECT_EQ(0xBB, buffer[512]);
    EXPECT_EQ(0xBB, buffer[611]);
}

// An ERROR packet ends the transfer with the server's text.
TEST(TftpClient, ErrorPacketFailsAPutWithItsText) {
    Socket listening;
    std::thread server([&] {
        sockaddr_in client{};
        listening.receive(client);
        listening.send({0, 5, 0, 2, 'A', 'c', 'c', 'e', 's', 's', ' ', 'v', 'i', 'o', 'l', 'a', 't', 'i', 'o', 'n', 0}, client);
    });
    boost::asio::io_context io;
    TftpClient client(io, boost::asio::ip::make_address_v4("127.0.0.1"), listening.port);
    const uint8_t bytes[3] = {1, 2, 3};
    EXPECT_FALSE(client.put(bytes, 3, "app.bin"));
    server.join();
    EXPECT_EQ("Access violation", client.lastError());
}

// Waiting for a peer that never answers sleeps: five rounds cost next to no processor time, and
// an abort from another thread ends the wait at once.
TEST(TftpClient, SilentPeerWaitsWithoutSpinningAndAbortWakesIt) {
    Socket silent;
    boost::asio::io_context io;
    TftpClient client(io, boost::asio::ip::make_address_v4("127.0.0.1"), silent.port);
    client.setRoundTimeout(100);
    std::vector<uint8_t> buffer(1024);
    uint32_t received = 0;
    const double cpuBefore = threadCpuSeconds();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.get("system.bin", buffer.data(), 1024, received));
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_LT(threadCpuSeconds() - cpuBefore, 0.25 * std::chrono::duration<double>(waited).count());

    client.setRoundTimeout(60000);
    std::thread aborter([&] {
        sockaddr_in from{};
        silent.receive(from);  // the request is out: the client waits now
        client.abortTransfer();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.get("system.bin", buffer.data(), 1024, received));
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
