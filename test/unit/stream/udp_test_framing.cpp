/*
 * Carries stream packets over a real UDP socket, sealed with a key that both ends share. create()
 * sets up the crypto and binds the socket before it starts the receive thread, which uses both.
 * send() builds, seals and transmits under sendMutex_, while the thread opens incoming datagrams
 * and passes those with a stream tag to the stream manager. closed_ is the flag that sending,
 * closing and the thread have in common, and a socket shutdown is used to wake the thread from its
 * blocking receive.
 */
#include "unit/stream/udp_test_framing.h"

#include "comm/framing/framing_stream_manager.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"
#include "util/telvoendpoint.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <vector>

namespace telvo {

namespace {
// Both bounds are inclusive, 0x1000 to 0x1FFF. received() drops packets with a tag outside them.
constexpr uint16_t firstStreamTag = 4096;
constexpr uint16_t lastStreamTag = 8191;
}  // namespace

// Declaration order matters: socket is built from io and must be destroyed before it.
struct UdpTestFraming::Socket {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket{io};
    boost::asio::ip::udp::endpoint peer;
    std::thread thread;
};

// A fixed pattern, so separate calls give both ends the same key. Values wrap at 256: byte 0 is 1,
// byte 1 is 8, byte 37 is 260 - 256 = 4.
UdpTestFraming::Key UdpTestFraming::testKey() {
    Key key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    return key;
}

UdpTestFraming::UdpTestFraming(const std::string& name, bool clientRole)
    : Framing("UdpTestFraming", name, clientRole), socket_(std::make_shared<Socket>()) {}

std::shared_ptr<UdpTestFraming> UdpTestFraming::create(const std::string& name, bool clientRole, const Key& key,
                                                       const std::string& address, uint16_t port) {
    // Must be owned by a shared_ptr before startReceiving(), which calls shared_from_this(). The
    // constructor is private, so make_shared can't be used.
    std::shared_ptr<UdpTestFraming> framing(new UdpTestFraming(name, clientRole));
    framing->crypto_ = CryptoContext::create();
    framing->crypto_->initUtelvoSharedKey(clientRole, BufAccess(key.data(), unsigned(key.size())));
    framing->crypto_->setDataMode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, true);
    auto& s = framing->socket_->socket;
    boost::asio::ip::udp::endpoint local(boost::asio::ip::make_address(address), port);
    s.open(local.protocol());
    // These calls take no error_code, so a bad address or a port in use throws out of create()
    // rather than returning null.
    s.bind(local);
    // Room for a whole send window in flight on both sides.
    s.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
    s.set_option(boost::asio::socket_base::send_buffer_size(4 << 20));
    framing->startReceiving();
    return framing;
}

std::pair<std::shared_ptr<UdpTestFraming>, std::shared_ptr<UdpTestFraming>> UdpTestFraming::loopbackPair() {
    auto client = create("client", true, testKey());
    auto server = create("server", false, testKey());
    // Both sockets have to be bound by now, because the system picks the ports and localPort()
    // reads them back.
    client->connectTo("127.0.0.1", server->localPort());
    server->connectTo("127.0.0.1", client->localPort());
    return {client, server};
}

UdpTestFraming::~UdpTestFraming() {
    closed_ = true;
    // Wakes the receive thread's blocking receive.
    boost::system::error_code ignored;
    socket_->socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    if (socket_->thread.joinable()) {
        // The receive thread may hold the last reference, and then this destructor runs on that
        // thread, which can't join itself. It must still be detached, as destroying a joinable
        // std::thread ends the process.
        if (socket_->thread.get_id() == std::this_thread::get_id()) {
            socket_->thread.detach();
        } else {
            socket_->thread.join();
        }
    }
}

void UdpTestFraming::connectTo(const std::string& address, uint16_t port) {
    // send() reads peer under the same mutex. The UDP socket itself is not connected; this only
    // records the destination.
    std::lock_guard<std::mutex> lock(sendMutex_);
    socket_->peer = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), port);
}

uint16_t UdpTestFraming::localPort() const { return socket_->socket.local_endpoint().port(); }

void UdpTestFraming::setSendFilter(std::function<bool(uint64_t)> pass) {
    // send() calls the filter with this mutex held, so a filter must not call send(), connectTo()
    // or setSendFilter() on the same framing.
    std::lock_guard<std::mutex> lock(sendMutex_);
    filter_ = std::move(pass);
}

// The receive thread holds only a weak reference, so the framing can go while it waits.
void UdpTestFraming::startReceiving() {
    std::weak_ptr<UdpTestFraming> weak = shared_from_this();
    std::shared_ptr<Socket> s = socket_;
    s->thread = std::thread([weak, s]() {
        // Larger than any UDP datagram, so nothing is cut off.
        std::vector<uint8_t> buffer(65536);
        boost::asio::ip::udp::endpoint from;
        for (;;) {
            boost::system::error_code error;
            std::size_t n = s->socket.receive_from(boost::asio::buffer(buffer), from, 0, error);
            if (error == boost::asio::error::operation_aborted || error == boost::asio::error::bad_descriptor) return;
            // The strong reference lasts for one iteration only and is gone before the next
            // blocking receive. Errors other than the two above don't end the thread; it just
            // receives again.
            auto self = weak.lock();
            if (!self || self->closed_) return;
            if (!error) self->received(buffer.data(), n);
        }
    });
}

void UdpTestFraming::received(const uint8_t* bytes, std::size_t count) {
    auto packet = std::make_shared<Packet>(BufAccess(bytes, unsigned(count)), Endpoint());
    // A packet with a bad header or one that fails to open is dropped silently, as if lost on the
    // way. The tag is looked at only after both checks.
    if (!packet->isHeaderValid() || !packet->readProtectedPayloads(crypto_)) return;
    if (packet->tag() >= firstStreamTag && packet->tag() <= lastStreamTag) {
        if (auto manager = getStreamManager()) manager->put(shared_from_this(), packet);
    }
}

Framing::result_t UdpTestFraming::framingClose() {
    // The exchange lets one caller through, so the manager is told once; later calls just return
    // OK. From here on send() answers SEND_FAIL.
    if (closed_.exchange(true)) return OK;
    boost::system::error_code ignored;
    socket_->socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    if (auto manager = getStreamManager()) {
        manager->stopListen();
        manager->framingClosed();
    }
    return OK;
}

Framing::result_t UdpTestFraming::send(const Buffer& buffer, uint16_t tag, bool internal,
                                       const payloads_t& payloads) {
    if (closed_) return SEND_FAIL;
    // Callers that aren't internal may use tag 0 or tags from 0xF000 up. A stream tag such as
    // 0x1000 needs internal set.
    if (!internal && tag != 0 && tag < 0xF000) return SEND_FAIL;
    std::lock_guard<std::mutex> lock(sendMutex_);
    Packet packet(Header::CURRENT_VERSION, Header::DATA, TSI(1, 2, 3), sequence_++, tag);
    for (const auto& p : payloads) {
        if (!packet.insertPayload(p)) return ERR;
    }
    auto data = std::make_shared<Buffer>(buffer.start(), buffer.used());
    // The order is fixed: the sealed data follows the caller's payloads, encode() lays out the
    // packet, and the integrity value is added to the encoded result.
    if (!packet.insertPayload(std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, crypto_,
                                                              data)) ||
        !packet.encode() || !packet.insertSharedIntegrity(crypto_)) {
        return ERR;
    }
    // Counted before the filter, so a filtered packet uses up an index and a sequence number and
    // still returns OK. To the sender it looks like loss on the network: refusing index 2 loses
    // the third packet.
    uint64_t index = sent_++;
    if (filter_ && !filter_(index)) return OK;
    const auto& out = packet.getOBuffer();
    boost::system::error_code error;
    socket_->socket.send_to(boost::asio::buffer(out->start(), out->used()), socket_->peer, 0, error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::no_buffer_space) return SEND_BUSY;
    return error ? SEND_FAIL : OK;
}

}  // namespace telvo
