// The TFTP client against Debian's tftpd-hpa, which answers each transfer from a port of its own,
// in a private network namespace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "app/client/impl/magic/firmware/tftp_client.h"
#include "netns/firmware/firmware_netns.h"
#include "support/private_netns.h"

namespace {

using fwtest::Recorder;
using fwtest::Report;
using fwtest::Tftpd;

// Checks TftpClient transfers in both directions against a real tftpd-hpa on 127.0.0.1. Each test
// hands its body to withTftpd, which starts the server, builds the client and passes both in.
// Uploads are checked by reading the server's directory from disk, and downloads are served from
// files written there, so neither direction relies on the other. The payload bytes come from a
// seeded generator and are the same on every run. Three tests also compare the progress reports
// that a Recorder collects.
std::vector<uint8_t> pattern(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(random());
    return v;
}

// A file that cannot be opened reads as an empty vector, so a lost upload shows up as a mismatch
// with the bytes sent, except at size 0, where only the result of put tells.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of this statement, so the data is on disk before the
// mode changes and before a client asks for the file. Mode 0644 lets a server running as another
// user read it.
void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    ::chmod(path.c_str(), 0644);
}

// Runs the body in a namespace with tftpd-hpa started; skips when either is unavailable.
template <class F>
void withTftpd(F body) {
    // GTEST_SKIP returns from this helper only, not from the test, so the call to withTftpd has to
    // stay the last statement of a test.
    if (!Tftpd::installed()) GTEST_SKIP() << "tftpd-hpa is not installed (scripts/install-deps)";
    std::string why;
    const bool ran = testsupport::runInPrivateNetns(
        [&] {
            Tftpd server;
            std::string failed;
            // An installed server that does not start counts as a failure, not as a skip.
            if (!server.start(failed)) {
                ADD_FAILURE() << failed;
                return;
            }
            // The client is built on io and talks to the server, so it is declared last and
            // destroyed first.
            boost::asio::io_context io;
            TftpClient client(io, boost::asio::ip::make_address_v4("127.0.0.1"));
            body(server, client);
        },
        why);
    if (!ran) GTEST_SKIP() << why;
}

// A TFTP transfer ends with a block of less than 512 bytes. Size 0 is one empty block, 511 one
// short block, 512 a full block and an empty one, 513 a full block and one byte, and 1 MiB is 2048
// full blocks and an empty one.
const std::size_t kSizes[] = {0, 511, 512, 513, 1024 * 1024};

TEST(TftpdHpa, PutAndGetCompareByteForByte) {
    withTftpd([](Tftpd& server, TftpClient& client) {
        for (const std::size_t size : kSizes) {
            SCOPED_TRACE("size " + std::to_string(size));
            const auto sent = pattern(size, static_cast<unsigned>(size));
            const std::string putName = "put-" + std::to_string(size) + ".bin";
            EXPECT_TRUE(client.put(sent.data(), static_cast<uint32_t>(sent.size()), putName.c_str())) << client.lastError();
            EXPECT_EQ(sent, readFile(server.dir() + "/" + putName));

            const auto served = pattern(size, static_cast<unsigned>(size) + 1);
            const std::string getName = "get-" + std::to_string(size) + ".bin";
            writeFile(server.dir() + "/" + getName, served);
            // The extra byte holds a marker that must survive the download. It also keeps the
            // buffer non-empty at size 0.
            std::vector<uint8_t> buffer(size + 1, 0xEE);
            // A start value that is none of the sizes shows that get sets the count itself, even
            // for an empty file.
            uint32_t received = 12345;
            EXPECT_TRUE(client.get(getName.c_str(), buffer.data(), static_cast<uint32_t>(buffer.size()), received))
                << client.lastError();
            ASSERT_EQ(size, received);
            EXPECT_TRUE(std::equal(served.begin(), served.end(), buffer.begin()));
            EXPECT_EQ(0xEE, buffer[size]) << "nothing written past the file";
        }
    });
}

// A file of 65535 full blocks and one byte more: its last block number rolls over from 65535 to
// 0, as a firmware image of more than 32 MiB needs. Both ways, compared byte for byte.
TEST(TftpdHpa, BlockNumbersRollOver) {
    withTftpd([](Tftpd& server, TftpClient& client) {
        const std::size_t size = 65535u * 512u + 1u;
        const auto sent = pattern(size, 11);
        auto recorder = std::make_shared<Recorder>();
        client.setProgressReportCallback(recorder);
        EXPECT_TRUE(client.put(sent.data(), static_cast<uint32_t>(size), "rollover-put.bin")) << client.lastError();
        EXPECT_TRUE(sent == readFile(server.dir() + "/rollover-put.bin"));
        const std::vector<Report> reports = recorder->reports();
        // Guards the index below: with fewer than two reports, size() - 2 would wrap around.
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ(Report(2, static_cast<int32_t>(size), static_cast<int32_t>(size)), reports[reports.size() - 2]);
        EXPECT_EQ(Report(3, -1, -1), reports.back());

        const auto served = pattern(size, 12);
        writeFile(server.dir() + "/rollover-get.bin", served);
        std::vector<uint8_t> buffer(size + 1, 0xEE);
        uint32_t received = 0;
        EXPECT_TRUE(client.get("rollover-get.bin", buffer.data(), static_cast<uint32_t>(buffer.size()), received))
            << client.lastError();
        ASSERT_EQ(size, received);
        EXPECT_TRUE(std::equal(served.begin(), served.end(), buffer.begin()));
    });
}

TEST(TftpdHpa, ProgressOfAPut) {
    withTftpd([](Tftpd&, TftpClient& client) {
        auto recorder = std::make_shared<Recorder>();
        client.setProgressReportCallback(recorder);
        const auto data = pattern(1000, 7);
        ASSERT_TRUE(client.put(data.data(), 1000, "progress.bin")) << client.lastError();
        // 1000 bytes travel as 512 + 488, so the running count goes 512, then 1000, between the
        // opening and closing reports.
        const std::vector<Report> expected = {{0, -1, -1}, {2, 512, 1000}, {2, 1000, 1000}, {3, -1, -1}};
        EXPECT_EQ(expected, recorder->reports());
    });
}

TEST(TftpdHpa, MissingFileGivesTheServersError) {
    withTftpd([](Tftpd&, TftpClient& client) {
        auto recorder = std::make_shared<Recorder>();
        client.setProgressReportCallback(recorder);
        std::vector<uint8_t> buffer(1024);
        uint32_t received = 0;
        EXPECT_FALSE(client.get("missing.bin", buffer.data(), 1024, received));
        EXPECT_EQ("File not found", client.lastError());
        EXPECT_EQ(0u, received);
        // A get opens with 1 where a put opens with 0, and the failure report takes the place of
        // the closing 3.
        const std::vector<Report> expected = {{1, -1, -1}, {4, 2, -1}};
        EXPECT_EQ(expected, recorder->reports());
    });
}

// A file longer than the caller's buffer fails the transfer; nothing is written past the buffer.
TEST(TftpdHpa, FileLongerThanTheBufferFails) {
    withTftpd([](Tftpd& server, TftpClient& client) {
        // 2000 bytes arrive as 512, 512, 512 and 464, so the second block already passes the 1000
        // bytes of the buffer.
        writeFile(server.dir() + "/long.bin", pattern(2000, 3));
        std::vector<uint8_t> buffer(1000);
        uint32_t received = 0;
        EXPECT_FALSE(client.get("long.bin", buffer.data(), 1000, received));
        // How much a failed get counts is left open, as long as it stays within the buffer.
        EXPECT_LE(received, 1000u);
        EXPECT_FALSE(client.lastError().empty());
    });
}

}  // namespace
