#include "peers/device/device_data_phase.h"

#include <deque>
#include <sstream>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/telvo_error.h"
#include "comm/framing/transceiver.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadnonce.h"
#include "peers/device/device_handshake.h"
#include "util/buffer.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::peers {

void DeviceHandlers::add(uint16_t tag, handler_t handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[tag] = std::move(handler);
}

DeviceHandlers::handler_t DeviceHandlers::find(uint16_t tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(tag);
    return it == handlers_.end() ? handler_t() : it->second;
}

FramingServer::FramingServer(std::shared_ptr<Framing> framing, const DeviceHandlers& handlers, refuse_t refuse,
                             bool ownThread)
    : framing_(std::move(framing)), handlers_(handlers), refuse_(std::move(refuse)) {
    if (ownThread) thread_ = std::thread([this] { serve(); });
}

FramingServer::~FramingServer() {
    stop();
    framing_->framingClose();
    if (thread_.joinable()) thread_.join();
}

void FramingServer::stop() {
    running_ = false;
    std::lock_guard<std::mutex> lock(serving_);
}

void FramingServer::serve() {
    Bytes buffer(65536);
    while (running_) {
        if (answerOne(buffer, 200) == Framing::CLOSED) return;
    }
}

void FramingServer::serveWaiting() {
    std::lock_guard<std::mutex> lock(serving_);
    if (servingBuffer_.empty()) servingBuffer_.resize(65536);
    while (running_ && answerOne(servingBuffer_, 0) == Framing::OK) {
    }
}

Framing::result_t FramingServer::answerOne(Bytes& buffer, unsigned waitMs) {
    Buffer reader(buffer.data(), static_cast<unsigned>(buffer.size()));
    uint16_t tag = 0;
    uint32_t sequence = 0;
    const Framing::result_t res = framing_->recv(reader, tag, waitMs, &sequence);
    if (res != Framing::OK) return res;
    const auto handler = handlers_.find(tag);
    if (!handler) return res;
    const uint16_t seq = static_cast<uint16_t>(sequence);
    Bytes request(reader.start(), reader.getPos());
    std::optional<Bytes> answer;
    {
        // A client resends a request (same tag, number and bytes) whose answer is late: the
        // application must not act on it twice, so the resend gets the answer already given.
        std::lock_guard<std::mutex> lock(lastMutex_);
        if (last_ && last_->tag == tag && last_->sequence == seq && last_->request == request) answer = last_->answer;
    }
    if (!answer) {
        try {
            answer = handler(request, tag);
        } catch (const DeviceException& refusal) {
            if (refuse_) refuse_(refusal.code, tag, seq);
            return res;
        }
        if (!answer) return res;
        std::lock_guard<std::mutex> lock(lastMutex_);
        last_ = Answered{tag, seq, std::move(request), *answer};
    }
    Buffer out(answer->data(), static_cast<unsigned>(answer->size()));
    out.goTo(out.end());
    uint16_t used = 0;
    if (framing_->sendWithSeq(out, tag, &seq, 0, used) == Framing::OK) ++answered_;
    return res;
}

namespace {

// The device side of a connection's path: datagrams the loop hands over are received, sends go
// out of the loop's socket.
class LoopTransceiver : public Transceiver {
public:
    LoopTransceiver(const std::string& name, const UdpEndpoint& peer, DeviceDataPhase::sender_t send)
        : Transceiver(name, true), peer_(peer), send_(std::move(send)) {}

    int connType() const override { return 5; }
    bool isOpenConn() const override { return !closed_; }
    bool isClosedConn() const override { return closed_; }
    int keepAliveInterval() const override { return Configuration::instance->microKeepAliveInterval(false); }
    int keepAliveTimeOut() const override { return Configuration::instance->microKeepAliveTimeOut(false); }
    int trSendPacket(const std::shared_ptr<Packet>& packet) override {
        // Held across the send: a close waits for a send in progress, so that no send reaches the
        // sender once the close has returned (the sender may go with the device).
        std::lock_guard<std::mutex> lock(sending_);
        if (closed_) return SEND_CLOSED;
        const auto& out = packet->getOBuffer();
        send_(Bytes(out->start(), out->start() + out->used()), peer_);
        return SEND_ACCEPTED;
    }
    int canSendPacket() override { return 0; }
    void asyncRecvPacket(uint8_t* buffer, uint32_t size, recv_handler_t handler) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) {
            post([handler] { handler(make_error_code(err_stopped), 0); });
            return;
        }
        if (!pending_.empty()) {
            Bytes b = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(b.size(), size));
            std::copy(b.begin(), b.begin() + n, buffer);
            // Deferred: called from the previous packet's handler, it runs next on the same io
            // thread instead of waking another one for every queued datagram.
            boost::asio::defer(TelvoIoServiceSingleton::instance(), [handler, n, after = afterDelivery_] {
                handler(make_error_code(err_success), n);
                if (after) after();
            });
            return;
        }
        buffer_ = buffer;
        size_ = size;
        handler_ = std::move(handler);
    }
    void asyncConnect(connect_handler_t handler) override {
        post([handler] { handler(make_error_code(err_success)); });
    }
    void trClose() override {
        recv_handler_t h;
        {
            std::lock_guard<std::mutex> sending(sending_);
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return;
            closed_ = true;
            h.swap(handler_);
        }
        if (h) post([h] { h(boost::asio::error::operation_aborted, 0); });
    }

    // Runs on the thread that handed a packet to the framing, once the framing has it. Set
    // before the first packet.
    void afterDelivery(std::function<void()> after) { afterDelivery_ = std::move(after); }

    // From the loop's thread.
    void deliver(const Bytes& bytes) {
        recv_handler_t h;
        uint32_t n = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return;
            if (!handler_) {
                if (pending_.size() < 1024) pending_.push_back(bytes);
                return;
            }
            h.swap(handler_);
            n = static_cast<uint32_t>(std::min<size_t>(bytes.size(), size_));
            std::copy(bytes.begin(), bytes.begin() + n, buffer_);
        }
        h(make_error_code(err_success), n);
        if (afterDelivery_) afterDelivery_();
    }

private:
    template <class F>
    static void post(F f) {
        boost::asio::post(TelvoIoServiceSingleton::instance(), std::move(f));
    }

    UdpEndpoint peer_;
    DeviceDataPhase::sender_t send_;
    std::mutex sending_;  // before mutex_ where both are held
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
    std::deque<Bytes> pending_;
    uint8_t* buffer_ = nullptr;
    uint32_t size_ = 0;
    recv_handler_t handler_;
    std::function<void()> afterDelivery_;
};

}  // namespace

struct DeviceDataPhase::Connection {
    TSI tsi;
    UdpEndpoint peer;                         // UDP connections only
    std::shared_ptr<LoopTransceiver> loop;    // UDP connections only
    std::shared_ptr<PacketFraming> framing;
    // Shared with the loop's delivery hook while it answers (a server without a thread).
    std::shared_ptr<FramingServer> server;
};

DeviceDataPhase::DeviceDataPhase(keys_t keys, sender_t send) : keys_(std::move(keys)), send_(std::move(send)) {}

DeviceDataPhase::DeviceDataPhase(DeviceHandshake& handshake, sender_t send)
    : DeviceDataPhase(
          [&handshake](const TSI& tsi) {
              for (const auto& context : handshake.connected()) {
                  if (context->tsi_.cp == tsi.cp && context->tsi_.sp == tsi.sp && context->startDataPhase()) {
                      return CryptoHelper::createStdHelper(context);
                  }
              }
              return std::shared_ptr<CryptoHelper>();
          },
          std::move(send)) {}

DeviceDataPhase::~DeviceDataPhase() {
    std::vector<std::shared_ptr<LoopTransceiver>> paths;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A delivery hook still answering on an io thread is done before the handlers go.
        for (const auto& c : connections_) {
            c->server->stop();
            if (c->loop) paths.push_back(c->loop);
        }
        connections_.clear();
    }
    // A framing outlives the device while a keep-alive or close of its own runs on an io thread;
    // once its path is closed, nothing more reaches the sender, which the owner may now destroy.
    for (const auto& path : paths) path->trClose();
}

std::shared_ptr<CryptoHelper> DeviceDataPhase::keysLocked(const TSI& tsi) {
    const uint64_t key = (uint64_t(tsi.cp) << 32) | tsi.sp;
    auto known = keysByConnection_.find(key);
    if (known == keysByConnection_.end()) known = keysByConnection_.emplace(key, keys_(tsi)).first;
    return known->second;
}

DeviceDataPhase::Connection& DeviceDataPhase::serveLocked(const TSI& tsi, const std::shared_ptr<CryptoHelper>& keys,
                                                          const std::shared_ptr<Transceiver>& transceiver, int slot) {
    auto c = std::make_unique<Connection>();
    c->tsi = tsi;
    std::ostringstream name;
    name << tsi << (slot == 1 ? " device" : " device relay");
    c->framing = PacketFraming::create(name.str().c_str(), false, keys, slot == 1 ? transceiver : nullptr,
                                       slot == 1 ? nullptr : transceiver, nullptr);
    if (onFraming_) onFraming_(c->framing);
    // A refusal goes out as a notification in a DATA packet of the connection, outside the
    // framing, which sends data only.
    const uint8_t version = keys->version();
    const std::weak_ptr<Transceiver> path = transceiver;
    const bool ownThread = !(answerOnReceivingThread_ && slot == 1);
    c->server = std::make_shared<FramingServer>(
        c->framing, handlers_, [tsi, version, path](uint32_t code, uint16_t tag, uint16_t sequence) {
            auto notice = std::make_shared<Packet>(version, Header::DATA, tsi, sequence, tag);
            notice->insertPayload(std::make_shared<PayloadNotify>(code, 0, nullptr));
            if (!notice->encode()) return;
            if (auto tr = path.lock()) tr->trSendPacket(notice);
        },
        ownThread);
    connections_.push_back(std::move(c));
    return *connections_.back();
}

bool DeviceDataPhase::handle(const Bytes& bytes, const UdpEndpoint& from) {
    // The header alone says whose packet it is: a connection's packets are handed on without
    // making a packet of them here (the connection's framing makes its own).
    Header header;
    if (!header.decode(IBuffer(bytes.data(), static_cast<unsigned>(bytes.size()))) || header.type() != Header::DATA) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connections_) {
        if (c->loop && c->tsi.cp == header.tsi().cp && c->tsi.sp == header.tsi().sp) {
            // The connection's peer is the endpoint that opened it; others are not heard.
            if (c->peer == from) c->loop->deliver(bytes);
            return true;
        }
    }
    auto packet = std::make_shared<Packet>(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())), Endpoint(from));
    if (!packet->isHeaderValid()) return false;
    const std::shared_ptr<CryptoHelper> keys = keysLocked(packet->tsi());
    if (!keys) return false;
    // Only a packet the connection's keys open makes the connection (and fixes its peer).
    CryptoHelper probe(*keys);
    if (!probe.decryptOne(packet)) return true;
    std::ostringstream name;
    name << packet->tsi() << " device";
    auto loop = std::make_shared<LoopTransceiver>(name.str(), from, send_);
    Connection& c = serveLocked(packet->tsi(), keys, loop, 1);
    c.peer = from;
    c.loop = loop;
    if (answerOnReceivingThread_) {
        const std::weak_ptr<FramingServer> server = c.server;
        loop->afterDelivery([server] {
            if (auto s = server.lock()) s->serveWaiting();
        });
    }
    loop->deliver(bytes);
    return true;
}

bool DeviceDataPhase::attach(const TSI& tsi, const std::shared_ptr<Transceiver>& transceiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::shared_ptr<CryptoHelper> keys = keysLocked(tsi);
    if (!keys || !transceiver) return false;
    // A copy: the UDP path of the same connection may get the shared keys.
    serveLocked(tsi, std::make_shared<CryptoHelper>(*keys), transceiver, 2);
    return true;
}

std::vector<std::shared_ptr<PacketFraming>> DeviceDataPhase::framings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<PacketFraming>> out;
    for (const auto& c : connections_) out.push_back(c->framing);
    return out;
}

}  // namespace telvo::peers
