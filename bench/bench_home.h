#pragma once

// The user data directory a benchmark's library starts from: the test PKI's profile with its key
// under the benchmark's password (as profiles are kept), the test CA as the only root, and a
// configuration that finds the simulated local device on loopback and asks no outside server.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/handshake_pki.h"
#include "unit/config/test_dirs.h"

namespace telvo::bench {

inline constexpr const char* kBenchPassword = "bench-password";

inline bool writeBenchHome(const std::string& data, const test::HandshakePki& pki, uint16_t devicePort,
                           const std::string& moreConfig = std::string()) {
    std::filesystem::create_directories(data + "/users");
    std::filesystem::create_directories(data + "/roots");
    std::filesystem::copy_file(pki.userCert, data + "/users/user.crt");
    const std::string protect = "openssl pkey -in '" + pki.userKey + "' -out '" + data +
                                "/users/user.key' -aes256 -passout pass:" + kBenchPassword + " >/dev/null 2>&1";
    if (std::system(protect.c_str()) != 0) return false;
    std::filesystem::copy_file(pki.caCert, data + "/roots/ca.crt");
    test::writeText(data + "/configuration/telvo_config.ini",
                    "uDevicePort=" + std::to_string(devicePort) +
                        "\nlocalDiscoveryTimeout=600\ndisableWebsocketHandshake=true\nstunServerDNS=127.0.0.1\n" +
                        moreConfig);
    return true;
}

}  // namespace telvo::bench
