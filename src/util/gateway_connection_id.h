#pragma once

// The 20 random bytes that name one relayed connection at a gateway. Held by value.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "util/buffer.h"

namespace telvo {

class GatewayConnectionId : public Decodeable, public Encodeable {
public:
    static constexpr unsigned idSize = 20;

    GatewayConnectionId() = default;
    GatewayConnectionId(const GatewayConnectionId&) = default;
    GatewayConnectionId& operator=(const GatewayConnectionId&) = default;
    virtual ~GatewayConnectionId() = default;

    // 20 new random bytes. False, with the id unchanged, when the random source fails.
    bool generateId();
    // The bytes as they are; false (nothing written) when they do not fit.
    bool encode(OBuffer& out) const override;
    // Exactly 20 bytes, replacing the id's bytes; false (nothing read, id unchanged) when fewer remain.
    bool decode(const IBuffer& in) override;
    // Upper-case hex, no separators.
    std::string toString() const;

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    bool operator==(const GatewayConnectionId& o) const { return bytes_ == o.bytes_; }
    bool operator!=(const GatewayConnectionId& o) const { return bytes_ != o.bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// "GatewayConnectionId " and a hex dump of the bytes.
std::ostream& operator<<(std::ostream& os, const GatewayConnectionId& id);

}  // namespace telvo
