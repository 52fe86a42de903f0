#pragma once

// Whole packets over one TCP connection: packets back to back, each cut from the stream by the
// total length in bytes 14-15 of its header. At most one send and one receive are outstanding.
// Every pending operation holds a shared reference, so the object lives until they complete.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace telvo {

class PacketConnectionTCP : public std::enable_shared_from_this<PacketConnectionTCP> {
public:
    typedef std::function<void(const boost::system::error_code&)> Handler;
    typedef std::function<void(const boost::system::error_code&, uint32_t)> RecvHandler;

    static constexpr uint32_t headerSize = 16;
    static constexpr uint32_t bufferSize = 0x10000;

    static std::shared_ptr<PacketConnectionTCP> create(boost::asio::io_context& io);
    PacketConnectionTCP(const PacketConnectionTCP&) = delete;
    PacketConnectionTCP& operator=(const PacketConnectionTCP&) = delete;
    ~PacketConnectionTCP();

    void asyncConnect(const boost::asio::ip::tcp::endpoint& endpoint, Handler handler);
    // For a peer that accepts: the accepted socket, then opened().
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    void opened();
    std::string name() const;

    // The bytes stay valid until the handler has run.
    void asyncSendPacket(const uint8_t* data, uint32_t length, Handler handler);
    // Whole packets back to back in one gather write; the bytes stay valid until the handler has run.
    void asyncSendPackets(std::vector<boost::asio::const_buffer> packets, Handler handler);
    // The same, written inside the call as far as the socket takes it without waiting: true when
    // every byte went out (the handler is dropped, never run); else the rest goes out as with
    // asyncSendPackets, and the handler runs when it has. A sender with room in the socket thus
    // needs no round of the io service per send.
    bool sendPackets(std::vector<boost::asio::const_buffer> packets, Handler handler);
    // The handler always runs on the io service, also when the packet is already buffered.
    // Asked again from inside its handler, the next packet already buffered is handed over when
    // that handler returns, on the same thread, without a new round of the io service: every
    // complete packet of one read goes before the next read.
    void asyncRecvPacket(uint8_t* buffer, uint32_t capacity, RecvHandler handler);
    // As asyncRecvPacket, but the buffer gets the first packet and then every further whole packet
    // already read that fits behind it, back to back; the handler gets their total length. For a
    // relay that forwards what one read brought in one write.
    void asyncRecvPackets(uint8_t* buffer, uint32_t capacity, RecvHandler handler);
    void close();

    // A length below the header size leaves the stream without a packet boundary: from then on
    // every receive fails with "Invalid header".
    bool broken() const { return broken_; }

    boost::asio::ip::tcp::endpoint localEndpoint() const;
    boost::asio::ip::tcp::endpoint remoteEndpoint() const;

    std::atomic<uint32_t> packetsReceived{0};
    std::atomic<uint32_t> bytesReceived{0};
    std::atomic<uint32_t> packetsSent{0};
    std::atomic<uint32_t> bytesSent{0};

private:
    explicit PacketConnectionTCP(boost::asio::io_context& io);
    void connected(const boost::system::error_code& ec, const Handler& handler);
    void countSent(const std::vector<boost::asio::const_buffer>& packets);
    void writeAll(std::shared_ptr<const std::vector<boost::asio::const_buffer>> packets, Handler handler);
    void readAtLeast(uint32_t needed);
    void received(const boost::system::error_code& ec, std::size_t count);
    void startReceive(uint8_t* buffer, uint32_t capacity, RecvHandler handler, bool many);
    void deliverBuffered();
    void take(uint32_t at, uint32_t length, const boost::asio::ip::tcp::endpoint& local,
              const boost::asio::ip::tcp::endpoint& remote);
    void report(const boost::system::error_code& ec, uint32_t count);
    void reportFailure(const boost::system::error_code& ec);
    // Reports; true when the handler asked for the next packet meanwhile.
    bool reportAndAskedAgain(const boost::system::error_code& ec, uint32_t count);

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp::endpoint local_;
    boost::asio::ip::tcp::endpoint remote_;
    mutable std::mutex mutex_;
    std::string name_;
    std::unique_ptr<uint8_t[]> buffer_;
    // The unread bytes: buffered_ of them from offset start_; moved to the front only before a read.
    uint32_t start_ = 0;
    uint32_t buffered_ = 0;
    // Set while a handler runs from deliverBuffered(); a receive asked for meanwhile sets `again_`.
    bool delivering_ = false;
    bool again_ = false;
    uint8_t* recvBuffer_ = nullptr;
    uint32_t recvCapacity_ = 0;
    // The receive asked for takes every whole packet buffered that fits (asyncRecvPackets).
    bool recvMany_ = false;
    RecvHandler recvHandler_;
    bool broken_ = false;
    bool closed_ = false;
};

}  // namespace telvo
