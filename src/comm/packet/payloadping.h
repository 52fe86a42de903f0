#pragma once

// PING: an echo request or response with two 16-bit values and a time stamp (nanoseconds since
// 1970 UTC), so that the requester can measure the round trip.

#include <memory>
#include <vector>

#include "comm/packet/payload.h"

namespace telvo {

class PayloadPing : public Payload {
public:
    static constexpr uint8_t RESPONSE = 0x01;

    // A request stamped now.
    PayloadPing(uint16_t first, uint16_t second);
    // A response carrying the request's time stamp.
    PayloadPing(uint16_t first, uint16_t second, uint64_t timeStamp);
    // The decoder; length is the payload length from its header.
    PayloadPing(const IBuffer& body, unsigned length);

    static std::shared_ptr<PayloadPing> createPingRequest(uint16_t first, uint16_t second);
    static std::shared_ptr<PayloadPing> createPingResponse(const std::shared_ptr<PayloadPing>& request);

    bool encode(OBuffer& out) override;
    // Shows nothing.
    void print(std::ostream& os) const override;

    uint16_t first() const { return first_; }
    uint16_t second() const { return second_; }
    uint8_t pingFlags() const { return pingFlags_; }
    bool isResponse() const { return (pingFlags_ & RESPONSE) != 0; }
    uint64_t timeStamp() const { return timeStamp_; }
    const std::vector<uint8_t>& data() const { return data_; }

private:
    uint16_t first_ = 0;
    uint16_t second_ = 0;
    uint8_t pingFlags_ = 0;
    uint64_t timeStamp_ = 0;
    std::vector<uint8_t> data_;
};

}  // namespace telvo
