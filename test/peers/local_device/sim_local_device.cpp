/*
 * Plays the device's end of discovery and of local connects on a UDP socket read by one background
 * thread. That thread waits for readability, takes a batch of datagrams and sorts them: discovery
 * requests, datagrams the data phase claims, then connect packets, which are recorded before they
 * are answered. A pre-shared-key connect spans two requests: the first stores nonces and a random
 * value, the second checks the echo and derives the data context from them. Other threads read the
 * record and the data context under mutex_, and send through a queue that the device's thread
 * empties.
 */
#include "peers/local_device/sim_local_device.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "comm/local_connection/lc_packet_util.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "crypto/random.h"
#include "crypto/shared_key_crypto_aes.h"
#include "util/buffer.h"

namespace telvo::sim {

namespace {

namespace ip = boost::asio::ip;
typedef LCPacketUtil LC;

// Announces a single encryption code: AES-CBC with HMAC-SHA256 when with8970 is true, Blowfish
// with HMAC-SHA1 otherwise, which is how the NO_8970 refusal is played.
std::shared_ptr<Payload> capabilityPayload(bool with8970) {
    PeerCapability capability;
    for (unsigned bit : {PeerCapability::DIRECT, PeerCapability::TAG, PeerCapability::FRAMING_CONTROL,
                         PeerCapability::ASYNC}) {
        capability.setCapability(bit, true);
    }
    capability.addEncryptionCode(with8970 ? CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256
                                          : CryptoContext::CRYPT_W_BF_HMAC_SHA1);
    auto payload = std::make_shared<PayloadCapability>();
    payload->setCapability(capability);
    return payload;
}

std::shared_ptr<Payload> notify(uint32_t code, boost::optional<uint32_t> part = boost::none) {
    std::array<uint8_t, 4> data{};
    if (part) {
        OBuffer out(data.data(), 4);
        out.write(*part);
    }
    return std::make_shared<PayloadNotify>(code, part ? 4 : 0, data.data());
}

// A response of the type with the identifier given (response flag set).
std::shared_ptr<Packet> response(uint8_t type, const TSI& tsi) {
    Packet shape(2, type, tsi, 0, 0);
    return std::make_shared<Packet>(2, shape, uint32_t(0));
}

std::array<uint8_t, 32> randomValue() {
    SharedKeyHandshake values;
    return values.initiatorNonce;
}

}  // namespace

// The fields ahead of the id take 4+4+4+4+2+1 = 19 bytes, so the id starts at offset 19. Clearing
// idTerminated runs it straight into the first item, or to the end of the datagram when there are
// no items.
std::vector<uint8_t> DiscoveryAnswer::encode() const {
    OBufferOwner out(1500);
    out.write(code);
    out.write(second);
    out.write(uint32_t(0));
    out.write(address);
    out.write(port);
    out.write(type);
    out.write(id);
    if (idTerminated) out.write(uint8_t(0));
    for (std::size_t i = 0; i < items.size(); ++i) {
        out.write(items[i].first);
        out.write(items[i].second);
        if (i + 1 < items.size() || lastItemTerminated) out.write(uint8_t(0));
    }
    return out.toVector();
}

LocalDevice::LocalDevice(LocalDeviceOptions options) : options_(std::move(options)), socket_(io_) {
    socket_.open(options_.bindAddress.is_v4() ? ip::udp::v4() : ip::udp::v6());
    socket_.set_option(ip::udp::socket::reuse_address(true));
    socket_.set_option(boost::asio::socket_base::broadcast(true));
    socket_.bind(ip::udp::endpoint(options_.bindAddress, options_.port));
    // The system default holds about a hundred full datagrams: the windows of the streams the
    // device serves arrive as bursts larger than that, which the default would drop and the
    // senders resend. The system caps the size.
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(receiveBufferBytes), ignored);
    const int on = 1;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    // Read back after bind() because port 0 lets the system choose one, and discovery answers
    // announce the result. It is set before the thread starts and not changed afterwards, so
    // endpoint() needs no lock.
    endpoint_ = socket_.local_endpoint();
    // Without a key there is no handshake context, and both U_CONNECT_PSK and U_VERIFY then go
    // unanswered.
    if (options_.psk) {
        handshakeContext_ = CryptoContext::create();
        handshakeContext_->initUtelvoSharedKey(false, options_.id, options_.psk->key);
    }
    // The first wait is queued before the thread starts, since io_.run() returns at once when it
    // has no work.
    receive();
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "local-device");
        io_.run();
    });
}

LocalDevice::~LocalDevice() {
    boost::asio::post(io_, [this] {
        boost::system::error_code ignored;
        socket_.close(ignored);
    });
    io_.stop();
    // Handlers on the thread use the members, so it must have ended before they are destroyed.
    thread_.join();
}

void LocalDevice::receive() {
    // Waits for readability without reading, since recvmmsg() takes the datagrams. With 100 of
    // them waiting, one round takes 64 and the next wait completes at once for the other 36.
    socket_.async_wait(ip::udp::socket::wait_read, [this](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted || !socket_.is_open()) return;
        if (!ec) serveWaiting();
        receive();
    });
}

void LocalDevice::serveWaiting() {
    // Everything waiting, up to a batch, in one system call: a stream's window arrives as a burst,
    // and one call and one reactor round per datagram made this thread the bound of every stream
    // the device serves. Each datagram's arrival stamp comes with it.
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    std::array<sockaddr_storage, kBatch> senders{};
    std::array<std::array<char, CMSG_SPACE(sizeof(timeval))>, kBatch> controls{};
    for (std::size_t i = 0; i < kBatch; ++i) {
        // Slot i starts at i * 1500, so message 2 lands at byte 3000. The next batch overwrites
        // the slots, so these bytes are good just for the current round.
        vectors[i] = {slots_.data() + i * kSlot, kSlot};
        msghdr& h = messages[i].msg_hdr;
        h.msg_name = &senders[i];
        h.msg_namelen = sizeof senders[i];
        h.msg_iov = &vectors[i];
        h.msg_iovlen = 1;
        h.msg_control = controls[i].data();
        h.msg_controllen = controls[i].size();
    }
    const int n = ::recvmmsg(socket_.native_handle(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
        msghdr& h = messages[i].msg_hdr;
        // Cleared per datagram so that one without a stamp does not inherit the stamp of the one
        // before.
        arrived_ = std::chrono::system_clock::time_point();
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                timeval stamp{};
                // Copied rather than cast, as the control bytes need not be aligned for a timeval.
                // A stamp of 10 s and 250000 us becomes 10.25 s after the epoch.
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                arrived_ = std::chrono::system_clock::time_point(std::chrono::seconds(stamp.tv_sec) +
                                                                 std::chrono::microseconds(stamp.tv_usec));
            }
        }
        ip::udp::endpoint from;
        // The raw address goes into the endpoint's own storage and resize() then sets its length;
        // both are capped at the capacity, beyond which resize() throws.
        std::memcpy(from.data(), &senders[i], std::min<std::size_t>(h.msg_namelen, from.capacity()));
        from.resize(std::min<std::size_t>(h.msg_namelen, from.capacity()));
        const uint8_t* data = slots_.data() + static_cast<std::size_t>(i) * kSlot;
        handle(data, messages[i].msg_len, from);
        if (options_.duplicateDatagrams) handle(data, messages[i].msg_len, from);
    }
}

// Takes the time before the lock, so a thread reading the record does not delay `at`. Callers
// record before they answer, so waitFor() can return while the client still has no answer.
void LocalDevice::record(Received r) {
    r.at = std::chrono::steady_clock::now();
    r.arrived = arrived_;
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(r);
    changed_.notify_all();
}

std::vector<LocalDevice::Received> LocalDevice::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::size_t LocalDevice::count(uint8_t type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : received_) n += (type == 0 ? r.discovery : (!r.discovery && r.type == type)) ? 1 : 0;
    return n;
}

bool LocalDevice::waitFor(uint8_t type, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts from the start of the device, not from this call: with two matching datagrams already
    // recorded, n = 2 returns true at once. If the limit passes first the result is false.
    return changed_.wait_for(lock, limit, [&] {
        std::size_t seen = 0;
        for (const auto& r : received_) seen += (type == 0 ? r.discovery : (!r.discovery && r.type == type)) ? 1 : 0;
        return seen >= n;
    });
}

boost::shared_ptr<CryptoContext> LocalDevice::dataContext() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataContext_;
}

void LocalDevice::sendDatagram(std::vector<uint8_t> bytes, const ip::udp::endpoint& to) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(queuedLock_);
        first = queued_.empty();
        queued_.push_back({std::move(bytes), to});
    }
    // One flush for whatever queues until it runs: a stream's answers and segments leave together
    // instead of one hand-off and one system call each.
    if (first) boost::asio::post(io_, [this] { flushQueued(); });
}

void LocalDevice::flushQueued() {
    std::vector<Outgoing> out;
    {
        std::lock_guard<std::mutex> lock(queuedLock_);
        // Emptying the queue under the lock makes the next sendDatagram() post a new flush, so a
        // datagram queued while this one is sending is not stranded.
        out.swap(queued_);
    }
    std::size_t next = 0;
    while (next < out.size()) {
        std::array<mmsghdr, kBatch> messages{};
        std::array<iovec, kBatch> vectors{};
        const std::size_t count = std::min(kBatch, out.size() - next);
        for (std::size_t i = 0; i < count; ++i) {
            Outgoing& o = out[next + i];
            vectors[i] = {o.bytes.data(), o.bytes.size()};
            messages[i].msg_hdr.msg_name = o.to.data();
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(o.to.size());
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(socket_.native_handle(), messages.data(), static_cast<unsigned>(count), 0);
        if (sent > 0) {
            // The call may take fewer than it was offered: with 100 queued the first offers 64,
            // and if 10 leave, the next offers 64 again from index 10.
            next += static_cast<std::size_t>(sent);
        } else {
            // No room now (or an error for this one): sent waiting, as a single send did before.
            send(out[next].bytes, out[next].to);
            ++next;
        }
    }
}

void LocalDevice::send(const std::vector<uint8_t>& bytes, const ip::udp::endpoint& to) {
    // An exception here would leave io_.run() and end the process, so a failed send is treated
    // like a datagram lost on the way.
    boost::system::error_code ignored;
    socket_.send_to(boost::asio::buffer(bytes), to, 0, ignored);
}

void LocalDevice::sendPacket(Packet& packet, const ip::udp::endpoint& to,
                             const boost::shared_ptr<CryptoContext>& integrity, bool spoilTrailer) {
    if (integrity) {
        if (!packet.insertSharedIntegrity(integrity)) return;
    } else if (!packet.encode()) {
        return;
    }
    auto bytes = packet.getOBuffer()->toVector();
    // XOR with a non-zero value changes the byte whatever it was, 0x00 to 0x5A for example, and
    // the length stays the same.
    if (spoilTrailer && !bytes.empty()) bytes.back() ^= 0x5A;
    send(bytes, to);
}

void LocalDevice::handle(const uint8_t* data, std::size_t n, const ip::udp::endpoint& from) {
    IBuffer in(data, static_cast<unsigned>(n));
    uint32_t code = 0;
    // 13 bytes are the 12 that handleDiscovery() skips plus at least the zero byte ending the id.
    // A shorter datagram is treated as a packet even when it starts with this code.
    if (n >= 13 && in.read(code) && code == 0x00000001) {
        handleDiscovery(data, n, from);
        return;
    }
    // Comes before record(), so datagrams the data phase takes do not show in received(), count()
    // or waitFor().
    if (options_.dataPhase && options_.dataPhase(std::vector<uint8_t>(data, data + n), from)) return;
    auto packet = Packet::create(BufAccess(data, static_cast<unsigned>(n)));
    if (!packet->isHeaderValid()) return;
    Received r;
    r.type = packet->type();
    r.flags = packet->header().flags();
    r.tsi = packet->tsi();
    if (packet->isException()) {
        auto copy = Packet::create(BufAccess(data, static_cast<unsigned>(n)));
        // Read without a key. If that fails, notify stays 0 and the exception is recorded all the
        // same; it gets no answer.
        if (copy->readPayloads(boost::shared_ptr<CryptoContext>())) {
            uint32_t c = 0;
            unsigned len = 0;
            const uint8_t* bytes = nullptr;
            auto p = copy->getPayload(Payload::NOTIFY);
            if (p && p->getNotification(c, len, bytes)) r.notify = c;
        }
        record(r);
        return;
    }
    record(r);
    // Silence covers the connect dialogue; discovery requests were dispatched earlier and are
    // still answered.
    if (options_.refusal == LocalDeviceOptions::SILENCE) return;
    switch (packet->type()) {
    case LC::U_CONNECT: handleConnect(packet, from); break;
    case LC::U_CONNECT_PSK: handleConnectPsk(packet, from); break;
    case LC::U_VERIFY:
        if (options_.answerVerify) handleVerify(packet, from);
        break;
    default: break;
    }
}

void LocalDevice::handleDiscovery(const uint8_t* data, std::size_t n, const ip::udp::endpoint& from) {
    Received r;
    r.discovery = true;
    record(r);
    if (!options_.answerDiscovery) return;
    IBuffer in(data, static_cast<unsigned>(n));
    std::string id;
    in.skip(12);
    if (!in.readNullTerminatedString(id)) return;
    const auto& answers = options_.discoveryAnswers;
    if (!answers.empty()) {
        const std::size_t n = options_.discoveryAnswersPerRequest ? options_.discoveryAnswersPerRequest : answers.size();
        for (std::size_t i = 0; i < n; ++i) {
            // With 5 answers and 2 per request, successive requests get 0 and 1, 2 and 3, then 4
            // and 0. With no number set the whole list goes out and the index returns to 0. The id
            // asked for plays no part here.
            DiscoveryAnswer answer = answers[nextDiscoveryAnswer_++ % answers.size()];
            if (answer.port == 0) answer.port = endpoint_.port();
            send(answer.encode(), from);
        }
        if (!options_.discoveryAnswersPerRequest) nextDiscoveryAnswer_ = 0;
        return;
    }
    if (id != "*" && id != options_.id) return;
    DiscoveryAnswer answer;
    answer.port = endpoint_.port();
    answer.id = options_.id;
    for (const auto& item : options_.items) answer.items.emplace_back(item.first, item.second);
    send(answer.encode(), from);
}

void LocalDevice::handleConnect(const std::shared_ptr<Packet>& request, const ip::udp::endpoint& from) {
    if (!request->readPayloads(boost::shared_ptr<CryptoContext>())) return;
    const TSI tsi(request->tsiCP(), options_.serverPeerPart, 0);
    auto answer = response(LC::U_CONNECT, tsi);
    // BUSY overrides connectNotify, but the answer keeps its ordinary form with server part and
    // capability, unlike the exception packet that refuses a pre-shared-key connect.
    const uint32_t code = options_.refusal == LocalDeviceOptions::BUSY ? uint32_t(PayloadNotify::ERROR_BUSY_MICRO)
                                                                        : options_.connectNotify;
    answer->insertPayload(notify(code, options_.serverPeerPart));
    if (!options_.omitCapability) answer->insertPayload(capabilityPayload(options_.refusal != LocalDeviceOptions::NO_8970));
    sendPacket(*answer, from, nullptr);
}

void LocalDevice::handleConnectPsk(const std::shared_ptr<Packet>& request, const ip::udp::endpoint& from) {
    if (!handshakeContext_ || !request->readPayloads(handshakeContext_)) return;
    const TSI tsi(options_.refusal == LocalDeviceOptions::FOREIGN_TSI ? request->tsiCP() + 1 : request->tsiCP(),
                  options_.serverPeerPart, 0);
    // The refusal is an exception in the clear with server part 0. It leaves before a nonce is
    // stored, so the session values stay as they were. connectPskException wins over BUSY when
    // both are set.
    if (options_.refusal == LocalDeviceOptions::BUSY || options_.connectPskException) {
        auto refusal = response(LC::U_CONNECT_PSK, TSI(request->tsiCP(), 0, 0));
        refusal->setException();
        refusal->insertPayload(notify(options_.connectPskException ? *options_.connectPskException
                                                                   : uint32_t(PayloadNotify::ERROR_BUSY_MICRO)));
        sendPacket(*refusal, from, nullptr);
        return;
    }
    auto nonce = LC::getResponderNonce(request);  // the client's challenge, in the clear
    if (!nonce) return;
    // The client resends its request unchanged when the answer is late, and the network may
    // deliver it twice: a repeat gets the challenge already answered, as the client's U_VERIFY
    // echoes the first answer it took.
    const bool repeat = connectPskAnswered_ && *nonce == initiatorNonce_ && tsi == sessionTsi_;
    if (!repeat) {
        // There is room for one session: a new nonce or TSI replaces the stored values, and a
        // U_VERIFY for the earlier attempt then fails its echo check.
        initiatorNonce_ = *nonce;
        responderNonce_ = randomValue();
        responderRandom_ = randomValue();
        sessionTsi_ = tsi;
        connectPskAnswered_ = true;
    }
    std::array<uint8_t, 32> echo = initiatorNonce_;
    // Spoils the copy alone; initiatorNonce_ must stay as received for the repeat test and for the
    // key derivation in handleVerify().
    if (options_.refusal == LocalDeviceOptions::WRONG_ECHO) echo[0] ^= 0xFF;

    auto answer = response(LC::U_CONNECT_PSK, tsi);
    answer->insertPayload(std::make_shared<PayloadNonce>(32, responderNonce_.data()));
    answer->insertPayload(capabilityPayload(options_.refusal != LocalDeviceOptions::NO_8970));
    answer->insertPayload(LC::createVerifyCryptoPayload(handshakeContext_, responderRandom_, echo));
    sendPacket(*answer, from, handshakeContext_, options_.refusal == LocalDeviceOptions::BAD_TRAILER);
}

void LocalDevice::handleVerify(const std::shared_ptr<Packet>& request, const ip::udp::endpoint& from) {
    if (!handshakeContext_ || !request->readPayloads(handshakeContext_)) return;
    auto random = LC::getEncryptedResponderRandom(request);  // inside CRYPTO: the client's random
    auto echo = LC::getEncryptedInitiatorNonce(request);     // inside CRYPTO: the echo of our challenge
    uint32_t code = options_.verifyNotify;
    // Being readable under the handshake key is not enough: the echo ties the request to the
    // challenge of the latest session.
    if (!random || !echo || *echo != responderNonce_) {
        code = LC::NOTIFY_BAD_KEY;
    } else if (code == PayloadNotify::ATTACH_OK) {
        // Both ends must feed in the same four values: three were stored by handleConnectPsk(),
        // the fourth is the client's random just read.
        SharedKeyHandshake values;
        values.initiatorNonce = initiatorNonce_;
        values.responderNonce = responderNonce_;
        values.initiatorRandom = *random;
        values.responderRandom = responderRandom_;
        auto data = CryptoContext::create();
        if (data->initUtelvoSharedKey(false, values)) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Published before the answer is sent, so the client's first data packet finds the
            // keys ready. The lock is needed because dataContext() may be called from other
            // threads.
            dataContext_ = data;
        }
    }
    const auto kind = options_.verifyAnswer;
    TSI tsi = request->tsi();
    // Moves the server part on by one, 0x5150 to 0x5151 for example, and leaves the rest of the
    // identifier alone.
    if (kind == LocalDeviceOptions::VERIFY_STALE_TSI) tsi = TSI(tsi.cp, tsi.sp + 1, tsi.co);
    auto answer = response(LC::U_VERIFY, tsi);
    answer->insertPayload(notify(code));
    const bool protect = kind == LocalDeviceOptions::VERIFY_PROTECTED || kind == LocalDeviceOptions::VERIFY_BAD_TRAILER;
    if (protect) answer->insertPayload(LC::createEmptyCryptoPayload(handshakeContext_));
    sendPacket(*answer, from, protect ? handshakeContext_ : nullptr, kind == LocalDeviceOptions::VERIFY_BAD_TRAILER);
}

}  // namespace telvo::sim
