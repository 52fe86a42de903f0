#pragma once

// Device requests over a framing of the connection layer: the framing's readiness, kind and
// request/response dialogue as the device connection wrapper uses them.

#include <memory>

#include "app/client/impl/utelvo/utelvo_connection.h"

namespace telvo {

class Framing;

class UTelvoFramingView : public UTelvoFraming {
public:
    // Empty for an empty framing.
    static std::shared_ptr<UTelvoFraming> of(std::shared_ptr<Framing> framing);

    explicit UTelvoFramingView(std::shared_ptr<Framing> framing);

    bool isUnique() override;
    int framingType() override;
    // Negative times count as 0.
    int sendRecv(unsigned char* buffer, unsigned bufferSize, unsigned requestLength, unsigned& responseLength,
                 int completeTimeoutMs, int retransmitIntervalMs) override;

    const std::shared_ptr<Framing>& framing() const { return framing_; }

private:
    std::shared_ptr<Framing> framing_;
};

}  // namespace telvo
