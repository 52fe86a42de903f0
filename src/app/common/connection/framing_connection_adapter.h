#pragma once

// The connection over the framing of a finished connect: receive and send go to the framing's
// message queue and its single-packet send, the state queries ask the framing, closing closes
// it. Requests, streams and tunnels take the framing itself through framing().

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/common/connection/abstract_connection.h"

namespace telvo {

class ClientPeerConnectData;
class Framing;

class FramingConnectionAdapter : public AbstractConnection {
public:
    FramingConnectionAdapter(const std::shared_ptr<Framing>& framing, bool microDevice);
    // Named "<second>=><first>"; only closing and destruction touch the second framing.
    FramingConnectionAdapter(const std::shared_ptr<Framing>& framing, const std::shared_ptr<Framing>& second,
                             bool microDevice);
    ~FramingConnectionAdapter() override;

    // Makes the framing of the connect and wraps it. False when no framing could be made or the
    // connect registered no micro-device path; the connect data's event code then holds
    // 1000009 unless it already held a failure code.
    static bool create(std::shared_ptr<AbstractConnection>& out, ClientPeerConnectData& data);
    // The receive status a framing result maps to.
    static int mapFramingToConnectionStatus(int framingResult);

    std::shared_ptr<Framing> framing() const { return framing_; }

    int getReceiveStatus(int wait) override;
    int receive(char* buffer, unsigned size, unsigned& received, uint16_t* tag = nullptr,
                std::ostream* stream = nullptr) override;
    int send(const char* data, int length, uint16_t* tag = nullptr) override;
    bool close() override;
    bool forceClose() override;
    bool closeRead() override;
    bool closeWrite() override;
    bool isClosed() override;
    bool isWriteable() override;
    bool isOpen() override;
    bool isOtherPeerMicroDevice() override;
    // Not offered: requests run the framing's own dialogue. An internal fatal error.
    bool sendAndReceive(char* buffer, unsigned capacity, unsigned requestLength, unsigned& responseLength,
                        unsigned waitMs, unsigned retransmitMs, int& eventCode, int& deviceException) override;

protected:
    // Waits for the framing's send-ready signal (bounded) instead of a fixed pause.
    void waitBeforeRetry(unsigned attempt) override;

private:
    std::shared_ptr<Framing> framing_;
    std::shared_ptr<Framing> second_;
    const bool microDevice_;
    // The framing's send-ready count taken before the latest send, for waitBeforeRetry.
    std::atomic<uint64_t> busyToken_{0};
};

}  // namespace telvo
