#pragma once

// The data-phase framing of a connection to a device: races a UDP candidate transceiver against a
// fallback one and keeps one, seals every message into a DATA packet, opens what arrives and hands
// it on by tag (user data to the queue, streams to the stream manager, control commands to itself),
// and runs the keep-alive.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/system/error_code.hpp>

#include "comm/framing/framing.h"

namespace telvo {

class CryptoHelper;
class FramingKeepAlive;
class Packet;
class FramingStatisticsReport;
class Transceiver;

// The time limit of the transceiver race; replaceable so that its expiry can be driven by a test.
class FramingConnectTimer {
public:
    typedef std::function<void()> handler_t;
    virtual ~FramingConnectTimer() = default;
    // Runs the handler once after the delay unless cancelled first.
    virtual void start(std::chrono::milliseconds delay, handler_t handler) = 0;
    virtual void cancel() = 0;
};

class PacketFraming : public Framing, public std::enable_shared_from_this<PacketFraming> {
public:
    // Control command codes on tag 3.
    enum control_t { KEEP_ALIVE = 0, UDT_OK = 1, UDT_CLOSED = 2, UDP_CLOSED = 3 };
    static constexpr uint16_t controlTag = 3;
    static constexpr uint16_t firstStreamTag = 4096;
    static constexpr uint16_t lastStreamTag = 8191;
    static constexpr std::chrono::milliseconds connectLimit{15000};

    // tr1, tr2 and statistics may be empty. Without a timer the framing arms one on the shared io
    // service. The race starts before this returns.
    static std::shared_ptr<PacketFraming> create(const char* name, bool clientRole,
                                                 const std::shared_ptr<CryptoHelper>& crypto,
                                                 const std::shared_ptr<Transceiver>& tr1,
                                                 const std::shared_ptr<Transceiver>& tr2,
                                                 const std::shared_ptr<FramingStatisticsReport>& statistics,
                                                 std::unique_ptr<FramingConnectTimer> timer = nullptr);
    ~PacketFraming() override;

    int framingType() const override;
    bool isUnique() const override;
    bool isTagSupported() const override;
    bool isReliable() const override;
    int framingState() const override;
    result_t framingClose() override;
    using Framing::send;
    result_t send(const Buffer& buffer, uint16_t tag, bool internal, const payloads_t& payloads) override;
    result_t sendWithSeq(const Buffer& buffer, uint16_t tag, const uint16_t* sequenceIn, uint8_t count,
                         uint16_t& sequenceOut) override;
    bool getAndResetNotification(uint32_t& code, uint16_t& tag, uint16_t& sequence) override;

    // 0 dispatched, 2 dropped, 6 UDP_CLOSED received.
    virtual int dispatchPacket(const std::shared_ptr<Packet>& packet);
    virtual int sendKeepAliveCommand(const Buffer& body);
    virtual void onKeepAliveHeartBeat();
    virtual void onKeepAliveTimeOut();

    // 0 created, 1 connecting, 2 connected, 3 failed.
    int connectionState() const;
    bool closedFlag() const;

private:
    PacketFraming(const char* name, bool clientRole, const std::shared_ptr<CryptoHelper>& crypto,
                  const std::shared_ptr<Transceiver>& tr1, const std::shared_ptr<Transceiver>& tr2,
                  const std::shared_ptr<FramingStatisticsReport>& statistics,
                  std::unique_ptr<FramingConnectTimer> timer);
    static void selfDestruct(PacketFraming* framing);

    // Under the lock.
    void startDataConnection();
    void tr1Connected(const boost::system::error_code& error);
    void tr2Connected(const boost::system::error_code& error);
    void connectTimeout();
    void chooseTr1();
    void chooseTr2();
    void noTransceivers();
    void initFramingKeepAlive();
    void sendStatisticsMessage(uint8_t type);
    int sendControlOnTr(const std::shared_ptr<Transceiver>& tr, uint32_t code);
    result_t doSend(const Buffer& buffer, uint16_t tag, bool internal, const payloads_t& payloads,
                    const uint16_t* sequenceIn, uint8_t count, uint16_t* sequenceOut);
    result_t doSendImpl(const Buffer& buffer, uint16_t tag, bool internal, const payloads_t& payloads,
                        const uint16_t* sequenceIn, uint8_t count, uint16_t* sequenceOut);
    int handleControl(const uint8_t* content, size_t n);
    void closeLateTransceiver(std::shared_ptr<Transceiver>& tr, const char* which);

    struct ReceiveHandler;

    // Without the lock.
    void stopFramingKeepAlive();
    void startReceivingLocked();
    void packetReceived(const boost::system::error_code& error, uint32_t length);

    std::shared_ptr<FramingStatisticsReport> statistics_;
    std::shared_ptr<CryptoHelper> crypto_;
    std::shared_ptr<Transceiver> current_;
    std::shared_ptr<Transceiver> tr2_;
    std::shared_ptr<Transceiver> tr1_;
    int tr1Result_ = 0;
    int tr2Result_ = 0;
    std::atomic<int> connectionState_{0};
    // Set once by the first close, which then ends the streams before closed_ stops all sending.
    std::atomic<bool> closing_{false};
    std::atomic<bool> closed_{false};
    std::shared_ptr<FramingKeepAlive> keepAlive_;
    mutable std::mutex lock_;
    // The receive side: opening packets (the crypto's receive state, the notification) and their
    // hand-over. Taken after lock_ where both are held; keepAlive_ is set under both.
    std::mutex receiveLock_;
    // Shared with the pending receive, so that a late completion never writes into a freed buffer.
    std::shared_ptr<std::vector<uint8_t>> receiveBuffer_;
    std::unique_ptr<FramingConnectTimer> connectTimer_;
};

}  // namespace telvo
