#pragma once

// The user data directory a benchmark's library starts from: the test PKI's profile with its key
// under the benchmark's password (as profiles are kept), the test CA as the only root, and a
// configuration that finds the simulated local device on loopback and asks no outside server.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/handshake_pki.h"
#include "support/loopback_only.h"
#include "support/user_profile.h"
#include "telvo_client_api.h"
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

// Starts the library on a home made from the test PKI's profile (protected by `password`), pointed
// at an in-process basestation and a local device, both on loopback, with discovery and name lookups
// kept there too. False (and a line saying so) when the library does not start.
inline bool startOnLoopbackPeers(const std::string& data, const test::HandshakePki& pki, const std::string& password,
                                 uint16_t basestationPort, uint16_t localDevicePort) {
    test::confineDiscoveryToLoopback();
    test::writeUserProfile(pki, data, password);
    test::writeText(data + "/configuration/telvo_config.ini",
                    "controllerUDPPorts=" + std::to_string(basestationPort) + "\nuDevicePort=" +
                        std::to_string(localDevicePort) +
                        "\nlocalDiscoveryTimeout=300\ndisableWebsocketHandshake=true\nstunServerDNS=\n");
    if (telvoStartup(data.c_str()) != TELVO_OK) {
        std::printf("start-up failed\n");
        return false;
    }
    test::resolveOnlyLiterals();
    return true;
}

}  // namespace telvo::bench
