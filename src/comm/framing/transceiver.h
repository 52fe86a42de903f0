#pragma once

// The packet transport under one packet framing: connects, sends one encoded packet at a time,
// receives one packet at a time into the framing's buffer, closes. The framing never sees sockets.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>

namespace telvo {

class Packet;
struct RendezvousStats;

// A transceiver that holds datagrams during a SendBatch and sends them when it ends.
class BatchedSender {
public:
    virtual ~BatchedSender() = default;
    virtual void endBatch() = 0;
};

// While one lives on a thread, the datagrams that thread hands to a transceiver may be held and
// leave together (as few system calls as the system allows) when the outermost one ends. Nests.
// Open it around work that sends a burst, never around a wait.
class SendBatch {
public:
    SendBatch();
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;
    // For transceivers: whether the calling thread has a batch open; `sender` is called at its end.
    static bool active();
    static void enlist(const std::shared_ptr<BatchedSender>& sender);
};

class Transceiver {
public:
    typedef std::function<void(const boost::system::error_code&)> connect_handler_t;
    typedef std::function<void(const boost::system::error_code&, uint32_t)> recv_handler_t;

    // trSendPacket results.
    enum { SEND_ACCEPTED = 0, SEND_BUSY = 1, SEND_CLOSED = 2 };

    Transceiver(const std::string& name, bool tagSupported) : tagSupported_(tagSupported), name_(name) {}
    virtual ~Transceiver() = default;
    Transceiver(const Transceiver&) = delete;
    Transceiver& operator=(const Transceiver&) = delete;

    // 4 UDP after a rendezvous, 5 direct UDP; the fallback transceiver has its own values.
    virtual int connType() const = 0;
    virtual bool isOpenConn() const = 0;
    virtual bool isClosedConn() const = 0;
    virtual int keepAliveInterval() const = 0;
    virtual int keepAliveTimeOut() const = 0;
    virtual bool isReliable() const { return false; }
    virtual std::shared_ptr<RendezvousStats> rendezvousStats() { return std::shared_ptr<RendezvousStats>(); }
    // The packet must be encoded; its output bytes go out unchanged. 0 accepted, 1 busy, 2 closed.
    virtual int trSendPacket(const std::shared_ptr<Packet>& packet) = 0;
    // A Framing::result_t: 0 a send would be accepted now, 4 busy.
    virtual int canSendPacket() = 0;
    // One receive; the handler runs exactly once, with an error or the byte count.
    virtual void asyncRecvPacket(uint8_t* buffer, uint32_t size, recv_handler_t handler) = 0;
    // The handler runs exactly once, asynchronously, never inside the call.
    virtual void asyncConnect(connect_handler_t handler) = 0;
    // Any number of times, from any thread; only the first acts.
    virtual void trClose() = 0;

    bool isTagSupported() const { return tagSupported_; }
    const std::string& name() const { return name_; }

    // Called (without any transceiver lock held) whenever a busy transceiver may accept a send
    // again; the framing uses it to wake senders waiting for room.
    void setSendReadyHandler(std::function<void()> handler) {
        std::lock_guard<std::mutex> lock(sendReadyMutex_);
        sendReady_ = std::move(handler);
    }

protected:
    void notifySendReady() {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(sendReadyMutex_);
            handler = sendReady_;
        }
        if (handler) handler();
    }

    bool tagSupported_;
    std::string name_;

private:
    std::mutex sendReadyMutex_;
    std::function<void()> sendReady_;
};

}  // namespace telvo
