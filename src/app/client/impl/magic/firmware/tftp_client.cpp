/*
 * Moves a whole file to or from a device in lock step over one UDP socket: a packet goes out, and
 * the next is built only after its answer has come in. put and get reset the transfer's state
 * through startTransfer, then loop over sendAndReceive, which repeats a packet for up to kRounds
 * rounds while receive drops strangers and duplicates. Waiting for an answer happens in a poll on
 * the socket and an eventfd, so abortTransfer can end it from another thread. A failure other than
 * an abort leaves its reason in lastError_ and is reported as state 4; an aborted transfer just
 * returns false.
 */
#include "app/client/impl/magic/firmware/tftp_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/system/system_error.hpp>

#include "app/client/impl/magic/firmware/tftp_packet.h"
#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

using Udp = boost::asio::ip::udp;

// peer_ starts out equal to server_, so the first packet has a destination before any answer has
// come. The eventfd is created last because a constructor that throws skips the destructor, and
// until then only members that clean up after themselves exist.
TftpClient::TftpClient(boost::asio::io_context& io, const boost::asio::ip::address_v4& device, uint16_t port)
    : socket_(io), server_(device, port), peer_(server_) {
    boost::system::error_code ec;
    socket_.open(Udp::v4(), ec);
    if (ec) throw boost::system::system_error(ec, "open");
    // A datagram counted by available can be gone by the time it is read, for example after a bad
    // checksum. A blocking read would then hang where neither the deadline nor an abort reaches
    // it; this way it returns would_block and receive goes on waiting.
    socket_.non_blocking(true, ec);
    if (ec) throw boost::system::system_error(ec, "open");
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()), "open");
    }
}

TftpClient::~TftpClient() {
    boost::system::error_code ec;
    socket_.close(ec);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    reporter_.reset();
}

void TftpClient::setProgressReportCallback(std::shared_ptr<IProgressReporter> reporter) { reporter_ = std::move(reporter); }

// The flag is set before the write, so a receive woken by the eventfd already sees it at the top
// of its loop.
void TftpClient::abortTransfer() {
    abort_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// The owner's flag has no wake-up of its own: during a wait it is noticed when poll returns, at
// the latest when the round ends, while abortTransfer interrupts the poll.
bool TftpClient::aborted() const { return abort_ || (cancel_ != nullptr && *cancel_); }

void TftpClient::reportProgress(int32_t state, int32_t progress, int32_t total) {
    if (reporter_) reporter_->reportProgress(state, progress, total);
}

// Must run before the first packet of a transfer. It forgets an earlier abortTransfer, but the
// owner's cancel flag stays in force because it is only read.
void TftpClient::startTransfer() {
    abort_ = false;
    uint64_t drained;
    // An eventfd stays readable until it is read, so a wake-up left from the last transfer would
    // make each poll return at once. One read resets the counter, and the next fails and ends the
    // loop.
    while (::read(wakeFd_, &drained, sizeof drained) > 0) {
    }
    // A server that answers from a port per transfer may still send late packets of the last one
    // (an ACK of the empty block after a short one, a retransmission): never lock onto that port.
    if (peerLocked_ && peer_.port() != server_.port()) previousPeerPort_ = peer_.port();
    peer_ = server_;
    peerLocked_ = false;
    lastError_.clear();
}

// The 16-bit subtraction counts back across the rollover. With newest 2 and handled 65539, block
// 65535 has age 3 and is a duplicate, while block 3 has age 65535, over the cap of 32768, and
// counts as new. With handled 0 nothing matches.
bool tftp::Duplicates::contains(uint16_t packetOpcode, uint16_t block) const {
    if (opcode == 0 || packetOpcode != opcode) return false;
    const uint32_t age = static_cast<uint16_t>(newest - block);  // 0 for the newest itself
    return age < std::min<uint32_t>(handled, 0x8000);
}

bool TftpClient::send(const uint8_t* bytes, uint16_t length) {
    if (!socket_.is_open()) return false;
    for (;;) {
        boost::system::error_code ec;
        socket_.send_to(boost::asio::buffer(bytes, length), peer_, 0, ec);
        if (!ec) return true;
        if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return false;
        // A full send buffer is no failure: wait up to a second for room, then try the same
        // datagram again.
        pollfd p{socket_.native_handle(), POLLOUT, 0};
        if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return false;
    }
}

// 0 stands for a timeout, an abort and a failed read or repeat alike, so callers ask aborted()
// before they treat it as a silent device.
uint16_t TftpClient::receive(uint8_t* buffer, uint16_t size, int32_t timeoutMs, const tftp::Duplicates& duplicates) {
    // Fixed once, so a dropped packet does not restart the wait: with 1000 ms and a duplicate
    // after 400 ms, about 600 ms remain.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        if (aborted()) return 0;
        boost::system::error_code ec;
        const std::size_t available = socket_.available(ec);
        if (ec) throw boost::system::system_error(ec, "available");
        if (available == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            // The eventfd is watched but not read here. Its wake-up leads back to the aborted()
            // check above, and startTransfer drains it later.
            pollfd p[2] = {{socket_.native_handle(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            // Round up so that a wait never ends just short of the deadline and spins.
            if (::poll(p, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return 0;
            continue;
        }
        Udp::endpoint sender;
        const std::size_t n = socket_.receive_from(boost::asio::buffer(buffer, size), sender, 0, ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) continue;
        // A datagram longer than the buffer is cut; the kernel reports that as an error on some systems.
        if (ec && ec != boost::asio::error::message_size) return 0;
        // The socket is not connected, so datagrams from other hosts arrive here too. They are
        // dropped before they can lock the peer or be taken for an answer.
        if (sender.address() != server_.address()) continue;
        if (peerLocked_ && sender.port() != peer_.port()) continue;
        if (!peerLocked_ && previousPeerPort_ != 0 && sender.port() == previousPeerPort_) continue;
        // Anything shorter has no block number to compare and goes to the caller, whose parser
        // rejects it.
        if (n >= 4) {
            const uint16_t opcode = static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
            const uint16_t block = static_cast<uint16_t>((buffer[2] << 8) | buffer[3]);
            if (duplicates.contains(opcode, block)) {
                // The wait goes on for the packet that was asked for, within the same deadline.
                if (block == duplicates.newest && duplicates.answer != nullptr &&
                    !send(duplicates.answer, duplicates.answerLength)) {
                    return 0;
                }
                continue;
            }
        }
        // The first packet that passes the filters fixes the port for the rest of the transfer. If
        // the request went to port 69 and the answer comes from 50000, all further packets go to
        // 50000.
        if (!peerLocked_) {
            peer_ = sender;
            peerLocked_ = true;
        }
        return static_cast<uint16_t>(n);
    }
}

// Only silence leads to another round; any packet that receive lets through ends the call, even a
// wrong one, and the caller judges it. With the defaults a silent device costs 5 rounds of 1000
// ms.
uint16_t TftpClient::sendAndReceive(const uint8_t* request, uint16_t length, uint8_t* reply, uint16_t size,
                                    int32_t timeoutMs, const tftp::Duplicates& duplicates) {
    for (int round = 0; round < kRounds; ++round) {
        if (aborted()) return 0;
        if (!send(request, length)) return 0;
        const uint16_t n = receive(reply, size, timeoutMs, duplicates);
        if (n != 0) return n;
    }
    return 0;
}

void TftpClient::recordUnexpected(const uint8_t* reply, uint16_t n, const char* expected) {
    tftp::Packet packet;
    // Length 0 is tested first because the reply buffer then holds nothing that belongs to this
    // answer.
    if (n == 0) {
        lastError_ = "no answer from " + server_.address().to_string();
    } else if (tftp::parsePacket(reply, n, packet) && packet.opcode == tftp::ERROR) {
        lastError_ = packet.errorText;
        TLOG_WARN << "TFTP server " << server_.address().to_string() << " answered error " << packet.errorCode << ": "
                  << packet.errorText;
    } else {
        lastError_ = std::string("unexpected answer, expected ") + expected;
    }
}

// Sends blocks of 512 bytes until one is shorter. 1000 bytes go out as 512 and 488; 1024 bytes
// need a third, empty block to mark the end, and an empty file is a single empty block.
bool TftpClient::put(const uint8_t* data, uint32_t length, const char* name) {
    startTransfer();
    uint8_t request[tftp::kPacketBufferSize];
    uint8_t reply[tftp::kPacketBufferSize];
    const uint16_t requestLength = tftp::buildRequest(request, sizeof request, tftp::WRQ, name);
    if (requestLength == 0) {
        lastError_ = "file name too long";
        reportProgress(4, 1, -1);
        return false;
    }
    reportProgress(0, -1, -1);
    uint16_t n = sendAndReceive(request, requestLength, reply, sizeof reply, roundMs_);
    // Checked before the reply is parsed, since an abort also yields length 0 and would otherwise
    // be recorded as a device that did not answer.
    if (aborted()) return false;
    tftp::Packet answer;
    if (!tftp::parsePacket(reply, n, answer) || answer.opcode != tftp::ACK || answer.block != 0) {
        recordUnexpected(reply, n, "ACK 0");
        reportProgress(4, 1, -1);
        return false;
    }
    uint16_t block = 1;
    uint32_t offset = 0;
    uint32_t remaining = length;
    // ACK 0 (of the request) and one per block so far: a late or repeated copy of any of them
    // counts neither for the block in flight nor as a reason to send anything again.
    tftp::Duplicates acknowledged;
    acknowledged.opcode = tftp::ACK;
    acknowledged.handled = 1;
    for (;;) {
        const uint32_t chunk = std::min<uint32_t>(remaining, tftp::kBlockSize);
        uint16_t pos = 0;
        // The results need no check: header and data take at most 516 bytes of the 1500 in the
        // buffer.
        tftp::writeUint16(request, sizeof request, pos, tftp::DATA);
        tftp::writeUint16(request, sizeof request, pos, block);
        tftp::writeBuffer(request, sizeof request, pos, data + offset, chunk);
        // The newest ACK handled belongs to the block before the one in flight: 0 while block 1
        // waits, 1 while block 2 waits.
        acknowledged.newest = static_cast<uint16_t>(block - 1);
        n = sendAndReceive(request, pos, reply, sizeof reply, roundMs_, acknowledged);
        if (aborted()) return false;
        if (!tftp::parsePacket(reply, n, answer) || answer.opcode != tftp::ACK || answer.block != block) {
            recordUnexpected(reply, n, "ACK");
            reportProgress(4, 1, -1);
            return false;
        }
        offset += chunk;
        remaining -= chunk;
        if (chunk > 0) reportProgress(2, static_cast<int32_t>(offset), static_cast<int32_t>(length));
        if (chunk < tftp::kBlockSize) {
            // The short block ends the transfer (a standard server has finished with it). Devices
            // that wait for an empty block after the last byte get it, without waiting for its ACK.
            if (chunk > 0) {
                pos = 0;
                tftp::writeUint16(request, sizeof request, pos, tftp::DATA);
                tftp::writeUint16(request, sizeof request, pos, static_cast<uint16_t>(block + 1));
                send(request, pos);
            }
            reportProgress(3, -1, -1);
            return true;
        }
        // The number rolls over from 65535 to 0, so data beyond 65535 full blocks (33553920 bytes)
        // keeps going. handled is wider and must grow in step with it, or old ACKs would pass as
        // new.
        ++block;
        ++acknowledged.handled;
    }
}

// The first DATA block is itself the answer to the request, so the loop starts by checking a
// reply. After a failure, received still tells how many bytes were stored in buffer.
bool TftpClient::get(const char* name, uint8_t* buffer, uint32_t size, uint32_t& received) {
    startTransfer();
    received = 0;
    uint8_t request[tftp::kPacketBufferSize];
    uint8_t reply[tftp::kPacketBufferSize];
    const uint16_t requestLength = tftp::buildRequest(request, sizeof request, tftp::RRQ, name);
    if (requestLength == 0) {
        lastError_ = "file name too long";
        reportProgress(4, 2, -1);
        return false;
    }
    reportProgress(1, -1, -1);
    uint16_t n = sendAndReceive(request, requestLength, reply, sizeof reply, roundMs_);
    if (aborted()) return false;
    uint16_t expected = 1;
    tftp::Packet packet;
    // The blocks taken so far: a retransmitted copy of one is not the next block, and a copy of
    // the newest is answered with its ACK again at once (the sender missed it), instead of after
    // a whole round.
    tftp::Duplicates taken;
    taken.opcode = tftp::DATA;
    for (;;) {
        if (!tftp::parsePacket(reply, n, packet) || packet.opcode != tftp::DATA || packet.block != expected) {
            recordUnexpected(reply, n, "DATA");
            break;
        }
        // received never exceeds size, so the difference cannot wrap. With size 600 and 512 bytes
        // stored, 88 are left and a block of 100 is refused before anything is copied.
        if (packet.dataLength > size - received) {
            lastError_ = "file larger than " + std::to_string(size) + " bytes";
            break;
        }
        std::copy(packet.data, packet.data + packet.dataLength, buffer + received);
        received += static_cast<uint32_t>(packet.dataLength);
        uint16_t pos = 0;
        tftp::writeUint16(request, sizeof request, pos, tftp::ACK);
        tftp::writeUint16(request, sizeof request, pos, expected);
        reportProgress(2, static_cast<int32_t>(received), -1);
        // Any length other than 512 ends the file, including 0 after a file of exactly 1024 bytes.
        // Nothing answers the last ACK, so it is sent once without a wait.
        if (packet.dataLength != tftp::kBlockSize) {
            if (send(request, pos)) {
                reportProgress(3, -1, -1);
                return true;
            }
            lastError_ = "sending the last ACK failed";
            reportProgress(4, 0, -1);
            return false;
        }
        taken.newest = expected;
        ++taken.handled;
        // This points into request, which must keep the ACK until the wait below is over; the next
        // ACK is written only after that.
        taken.answer = request;
        taken.answerLength = pos;
        n = sendAndReceive(request, pos, reply, sizeof reply, roundMs_, taken);
        ++expected;
        if (aborted()) return false;
    }
    reportProgress(4, 2, -1);
    return false;
}
