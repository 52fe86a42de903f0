#pragma once

#include <cstring>

namespace telvo {

// The remote host a tunnel is opened to: exactly "localhost" means the device's own loopback
// address; every other text (other spellings included) and null pass unchanged.
inline const char* tunnelRemoteHost(const char* remoteHost) {
    return remoteHost != nullptr && std::strcmp(remoteHost, "localhost") == 0 ? "127.0.0.1" : remoteHost;
}

}  // namespace telvo
