// The TFTP client against scripted peers on loopback (a port of their own instead of 69): the
// transfer identifier of RFC 1350, datagrams from strangers, waits that sleep instead of spinning.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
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
    // The next datagram within the limit (10 s), with its sender; empty at the deadline.
    std::vector<uint8_t> receive(sockaddr_in& from, int limitMs = 10000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, limitMs) <= 0) return {};
        uint8_t b[1500];
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
        return std::vector<uint8_t>(b, b + std::max<ssize_t>(n, 0));
    }
    // Drops every datagram already waiting.
    void drain() {
        uint8_t b[1500];
        while (::recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0) {
        }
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

std::vector<uint8_t> ack(uint16_t block) { return {0, 4, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)}; }

uint16_t opcodeOf(const std::vector<uint8_t>& p) { return p.size() >= 2 ? static_cast<uint16_t>(p[0] << 8 | p[1]) : 0; }
uint16_t blockOf(const std::vector<uint8_t>& p) { return p.size() >= 4 ? static_cast<uint16_t>(p[2] << 8 | p[3]) : 0; }

std::vector<uint8_t> errorPacket(const char* text) {
    std::vector<uint8_t> p{0, 5, 0, 0};
    p.insert(p.end(), text, text + std::strlen(text) + 1);
    return p;
}

// Bytes of a file of five full blocks and a short one.
std::vector<uint8_t> sixBlocks() {
    std::vector<uint8_t> v(5 * 512 + 100);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 512);
    return v;
}

double threadCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A scripted server (answering from a port of its own per transfer, as a standard server does)
// that misbehaves at one block of a write: it repeats the block's ACK, sends the ACK of the block
// two before it first (a late copy), or loses the block's first ACK. The client ignores every ACK
// it already had, whatever its age, and never sends a block again because of one: each block
// reaches the server once, except the one whose ACK was lost, which comes again after the
// client's round.
TEST(TftpClient, WriteIgnoresRepeatedAndLateAcksAndResendsWhenOneIsLost) {
    enum Fault { repeatedAck, lateAck, lostAck };
    const struct Case {
        const char* name;
        Fault fault;
        int32_t roundMs;
        int copiesOfBlock3;  // how often block 3 reaches the server (at least)
    } cases[] = {
        {"repeated ACK", repeatedAck, 60000, 1},
        {"late ACK of block n-2", lateAck, 60000, 1},
        {"lost ACK", lostAck, 300, 2},
    };
    const std::vector<uint8_t> file = sixBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socket listening, transfer;
        std::vector<uint8_t> stored;
        std::map<uint16_t, int> arrivals;  // DATA blocks as they reached the server
        std::string serverError;
        std::thread server([&] {
            sockaddr_in client{};
            const auto request = listening.receive(client);
            if (opcodeOf(request) != 2) {
                serverError = "no write request";
                return;
            }
            transfer.send(ack(0), client);
            bool lost = false;
            for (;;) {
                sockaddr_in from{};
                const auto packet = transfer.receive(from);
                if (packet.empty()) {
                    serverError = "the client went silent";
                    return;
                }
                if (opcodeOf(packet) != 3) continue;
                const uint16_t block = blockOf(packet);
                const std::size_t length = packet.size() - 4;
                if (++arrivals[block] == 1) stored.insert(stored.end(), packet.begin() + 4, packet.end());
                if (block == 3 && c.fault == lostAck && !lost) {
                    lost = true;
                    continue;
                }
                if (block == 3 && c.fault == lateAck) transfer.send(ack(1), client);
                transfer.send(ack(block), client);
                if (block == 3 && c.fault == repeatedAck) transfer.send(ack(block), client);
                if (length < 512) return;
            }
        });
        boost::asio::io_context io;
        TftpClient client(io, boost::asio::ip::make_address_v4("127.0.0.1"), listening.port);
        client.setRoundTimeout(c.roundMs);
        EXPECT_TRUE(client.put(file.data(), static_cast<uint32_t>(file.size()), "app.bin")) << client.lastError();
        server.join();
        EXPECT_EQ("", serverError);
        EXPECT_TRUE(file == stored) << "the file did not arrive as sent";
        EXPECT_GE(arrivals[3], c.copiesOfBlock3);
        if (c.fault != lostAck) {
            for (const auto& [block, copies] : arrivals) EXPECT_EQ(1, copies) << "block " << block << " was sent again";
        }
    }
}

// A read from a scripted server that sends one block twice, or that retransmits a block because
// it missed the client's ACK: the client answers the copy with the block's ACK again at once,
// instead of waiting a whole round (a minute here) for a block the server will not send before
// it has that ACK. The server waits 10 s for it and otherwise ends the transfer with an error.
TEST(TftpClient, ReadAnswersACopyOfTheLastBlockWithItsAckAgain) {
    enum Fault { repeatedData, lostAck };
    const struct Case {
        const char* name;
        Fault fault;
    } cases[] = {{"repeated DATA", repeatedData}, {"lost ACK", lostAck}};
    const std::vector<uint8_t> file = sixBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socket listening, transfer;
        std::map<uint16_t, int> acks;
        std::string serverError;
        std::thread server([&] {
            sockaddr_in client{};
            if (opcodeOf(listening.receive(client)) != 1) {
                serverError = "no read request";
                return;
            }
            // Waits for the ACK of the block; empty when it does not come within 10 s.
            auto awaitAck = [&](uint16_t block) {
                for (;;) {
                    sockaddr_in from{};
                    const auto packet = transfer.receive(from);
                    if (packet.empty()) return false;
                    if (opcodeOf(packet) != 4) continue;
                    ++acks[blockOf(packet)];
                    if (blockOf(packet) == block) return true;
                }
            };
            for (uint16_t block = 1; (block - 1) * 512u <= file.size(); ++block) {
                const std::size_t at = (block - 1) * 512u;
                std::vector<uint8_t> packet = data(block, std::min<std::size_t>(512, file.size() - at), 0);
                std::copy(file.begin() + at, file.begin() + at + (packet.size() - 4), packet.begin() + 4);
                transfer.send(packet, client);
                if (block == 3 && c.fault == repeatedData) transfer.send(packet, client);
                if (!awaitAck(block)) {
                    serverError = "no ACK of block " + std::to_string(block);
                    transfer.send(errorPacket("no ACK"), client);
                    return;
                }
                if (block == 3) {
                    if (c.fault == lostAck) transfer.send(packet, client);  // as if that ACK was lost
                    if (!awaitAck(block)) {
                        serverError = "the copy of block 3 was not answered";
                        transfer.send(errorPacket("no ACK"), client);
                        return;
                    }
                }
                if (packet.size() < 4 + 512) return;
            }
        });
        boost::asio::io_context io;
        TftpClient client(io, boost::asio::ip::make_address_v4("127.0.0.1"), listening.port);
        client.setRoundTimeout(60000);
        std::vector<uint8_t> buffer(file.size() + 10, 0xEE);
        uint32_t received = 0;
        EXPECT_TRUE(client.get("system.bin", buffer.data(), static_cast<uint32_t>(buffer.size()), received))
            << client.lastError();
        server.join();
        EXPECT_EQ("", serverError);
        ASSERT_EQ(file.size(), received);
        EXPECT_TRUE(std::equal(file.begin(), file.end(), buffer.begin()));
        EXPECT_EQ(2, acks[3]);
        for (uint16_t block : {1, 2, 4, 5, 6}) EXPECT_EQ(1, acks[block]) << "block " << block;
    }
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
    // The requests of the first transfer are still waiting: one of them would abort before the
    // next transfer starts (which clears the abort), and that one would then wait its full minute.
    silent.drain();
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
