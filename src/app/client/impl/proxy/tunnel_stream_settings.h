#pragma once

// The stream parameters of one tunnel, shared by the tunnel and its workers. The windows may be
// changed by the application while workers open streams; each stream takes a snapshot.

#include <atomic>
#include <cstdint>

#include "comm/streaming/streamc_error.h"

namespace telvo {

class TunnelStreamSettings {
public:
    // From the configuration store as it stands now.
    TunnelStreamSettings();

    void setRecvWindow(uint16_t window) { recvWindow_.store(window); }
    void setSendWindow(uint16_t window) { sendWindow_.store(window); }
    FramingStreamConfig snapshot() const {
        FramingStreamConfig c = base_;
        c.recvWindow = recvWindow_.load();
        c.sendWindow = sendWindow_.load();
        return c;
    }

private:
    FramingStreamConfig base_;
    std::atomic<uint16_t> recvWindow_{0};
    std::atomic<uint16_t> sendWindow_{0};
};

}  // namespace telvo
