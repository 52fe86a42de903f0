#pragma once

// The framing of a connection to an old micro device on the local network: nothing but the
// request/response dialogue, run through the device's legacy connection. No tags, no data
// messages, no streams, no keep-alive, no encryption; nothing ever arrives in the received queue.

#include <memory>
#include <mutex>
#include <string>

#include "comm/framing/framing.h"

namespace telvo {

class UTelvoConnection;

class FramingMicroLocal : public Framing {
public:
    static std::shared_ptr<FramingMicroLocal> create(const std::string& queuePrefix, const std::string& name,
                                                     const std::shared_ptr<UTelvoConnection>& connection);
    ~FramingMicroLocal() override;

    int framingType() const override { return 2; }
    bool isTagSupported() const override { return false; }
    int framingState() const override;
    // Closes the legacy connection and forgets it; CLOSED every time.
    result_t framingClose() override;
    // Data messages cannot travel here: INV_OP.
    result_t send(const Buffer& buffer, uint16_t tag, bool internal, const payloads_t& payloads) override;
    using Framing::send;
    // One legacy dialogue; the device's error answer comes back as NOTIFICATION with the
    // exception in the buffer. CLOSED without a dialogue once the framing is closed.
    result_t sendRecvBody(Buffer& buffer, uint16_t& tag, uint32_t waitMs, uint32_t retransmitMs) override;

private:
    FramingMicroLocal(const std::string& queuePrefix, const std::string& name,
                      const std::shared_ptr<UTelvoConnection>& connection);
    std::shared_ptr<UTelvoConnection> connection() const;

    mutable std::mutex mutex_;
    std::shared_ptr<UTelvoConnection> connection_;
};

}  // namespace telvo
