#pragma once

// The session identifier triple that every packet header carries.

#include <cstdint>
#include <iosfwd>

namespace telvo {

struct TSI {
    TSI() = default;
    TSI(uint32_t clientPeer, uint32_t serverPeer, uint64_t controller)
        : cp(clientPeer), sp(serverPeer), co(controller) {}

    bool operator==(const TSI& o) const { return cp == o.cp && sp == o.sp && co == o.co; }
    bool operator!=(const TSI& o) const { return !(*this == o); }

    uint32_t cp = 0;  // client-peer part
    uint32_t sp = 0;  // server-peer part
    uint64_t co = 0;  // controller part
};

// "(cp.sp.co)" in decimal.
std::ostream& operator<<(std::ostream& os, const TSI& tsi);

}  // namespace telvo
