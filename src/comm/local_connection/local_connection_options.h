#pragma once

// The input of one local connect attempt. Plain values: every connection started from them
// keeps its own copy, so the caller may change or drop its record at once.

#include <array>
#include <cstdint>
#include <string>

#include <boost/optional.hpp>

namespace telvo {

// The pre-shared key of one device: the id that names it to the device, and the key itself,
// which never leaves the client.
struct LocalConnectionPsk {
    std::array<uint8_t, 16> keyId{};
    std::array<uint8_t, 16> key{};
};

struct LocalConnectionOptions {
    std::string deviceId;
    boost::optional<std::array<uint8_t, 32>> fingerprint;
    boost::optional<std::string> email;
    boost::optional<uint32_t> tsiCP;
    boost::optional<LocalConnectionPsk> psk;
    int64_t resendInterval = 1000;  // milliseconds between two requests of a phase
    int32_t maxSends = 3;           // requests of a phase before it fails
    boost::optional<uint16_t> port;  // the device port for discovery; else the configured one
};

}  // namespace telvo
