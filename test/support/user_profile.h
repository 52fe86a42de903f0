#pragma once
// A profile in a library home made at test time: the user's certificate of a test CA with its key
// under a password, and the CA that signed the devices' certificates among the trusted roots.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/handshake_pki.h"

namespace telvo::test {

inline void writeUserProfile(const HandshakePki& pki, const std::string& home, const std::string& password) {
    std::filesystem::create_directories(home + "/users");
    std::filesystem::create_directories(home + "/roots");
    std::filesystem::copy_file(pki.userCert, home + "/users/user1.crt");
    const std::string command = "openssl pkey -in '" + pki.userKey + "' -out '" + home +
                                "/users/user1.key' -aes256 -passout pass:" + password + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    std::filesystem::copy_file(pki.caCert, home + "/roots/testca.crt");
}

}  // namespace telvo::test
