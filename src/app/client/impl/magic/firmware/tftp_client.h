#pragma once

// TFTP client of the firmware update: reads descriptor files from a device and writes the
// application image to it. Every transfer starts at the device's port 69; the transfer's peer is
// the port the first answer comes from (RFC 1350 transfer identifier), so both a device that
// answers from port 69 and a standard server that answers from a new port work. Runs on the
// caller's thread; only abortTransfer may be called from another one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "app/client/impl/magic/firmware/progress_reporter.h"

namespace tftp {

// Copies of packets a transfer has already handled, which receive drops instead of returning:
// a delayed or repeated ACK while a write waits for the next one, a retransmitted DATA block
// while a read waits for the next block. Block numbers are 16 bits and roll over, so "already
// handled" is counted back from the newest one: at most `handled` blocks, and never more than
// half the number space (beyond that an old block cannot be told from a future one).
struct Duplicates {
    uint16_t opcode = 0;  // DATA or ACK; 0: nothing is a duplicate
    uint16_t newest = 0;  // block number of the newest packet handled
    uint32_t handled = 0;
    // Sent again when the newest block comes once more: the peer missed this answer (our ACK
    // of a block it then retransmits). Older copies are only dropped, and nothing answers a
    // repeated ACK, so a duplicate never doubles the traffic (the sorcerer's apprentice).
    const uint8_t* answer = nullptr;
    uint16_t answerLength = 0;

    bool contains(uint16_t opcode, uint16_t block) const;
};

}  // namespace tftp

class TftpClient {
public:
    static constexpr uint16_t kServerPort = 69;
    static constexpr int kRounds = 5;
    static constexpr int32_t kDefaultRoundMs = 1000;

    // Opens the socket; raises boost::system::system_error ("open") when that fails.
    TftpClient(boost::asio::io_context& io, const boost::asio::ip::address_v4& device, uint16_t port = kServerPort);
    ~TftpClient();
    TftpClient(const TftpClient&) = delete;
    TftpClient& operator=(const TftpClient&) = delete;

    void setProgressReportCallback(std::shared_ptr<IProgressReporter> reporter);
    // A flag of the owner that aborts the running transfer as well; it is read, never cleared.
    void setCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }
    // How long one round waits for an answer (the request is sent up to kRounds times).
    void setRoundTimeout(int32_t ms) { roundMs_ = ms > 0 ? ms : kDefaultRoundMs; }

    // Stops the running transfer at once (a waiting receive wakes up); it returns false.
    void abortTransfer();

    bool put(const uint8_t* data, uint32_t length, const char* name);
    bool get(const char* name, uint8_t* buffer, uint32_t size, uint32_t& received);

    // Why the last transfer failed (the server's ERROR text, or what the client saw); empty after
    // a success.
    const std::string& lastError() const { return lastError_; }

    // Datagram steps. receive and sendAndReceive return the reply's length, 0 for none.
    bool send(const uint8_t* bytes, uint16_t length);
    uint16_t receive(uint8_t* buffer, uint16_t size, int32_t timeoutMs,
                     const tftp::Duplicates& duplicates = tftp::Duplicates());
    uint16_t sendAndReceive(const uint8_t* request, uint16_t length, uint8_t* reply, uint16_t size, int32_t timeoutMs,
                            const tftp::Duplicates& duplicates = tftp::Duplicates());

    void reportProgress(int32_t state, int32_t progress, int32_t total);

private:
    bool aborted() const;
    void startTransfer();
    // Checks an answer that is neither the expected packet nor a duplicate; records why the
    // transfer fails (an ERROR packet's text is logged).
    void recordUnexpected(const uint8_t* reply, uint16_t n, const char* expected);

    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint server_;  // the device, port 69 (or the given port)
    boost::asio::ip::udp::endpoint peer_;    // where the running transfer's packets go
    bool peerLocked_ = false;
    uint16_t previousPeerPort_ = 0;
    int wakeFd_ = -1;
    std::shared_ptr<IProgressReporter> reporter_;
    std::atomic<bool> abort_{false};
    const std::atomic<bool>* cancel_ = nullptr;
    int32_t roundMs_ = kDefaultRoundMs;
    std::string lastError_;
};
