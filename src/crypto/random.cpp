/*
 * Fills buffers from OpenSSL's generator and builds single int values on top of that, turning to
 * std::random_device when OpenSSL fails.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>
#include <random>

#include "base/log.h"
#include "crypto/openssl_types.h"

TELVO_LOG_MODULE(CRYPTO);

namespace telvo {

int Random::random(void* destination, std::size_t n) {
    auto* out = static_cast<unsigned char*>(destination);
    while (n > 0) {
        // RAND_bytes takes its length as an int, so a larger request is served in pieces of at
        // most INT_MAX bytes.
        int chunk = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
        if (RAND_bytes(out, chunk) != 1) {
            TLOG_ERROR << "Random generator failed: " << openSSLErrorText();
            return 0;
        }
        out += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
    return 1;
}

int Random::operator()() {
    unsigned int value = 0;
    if (random(&value, sizeof(value)) != 1) {
        try {
            std::random_device device;
            value = device();
        } catch (const std::exception& e) {
            TLOG_ERROR << "No entropy source available: " << e.what();
        }
    }
    return static_cast<int>(value);
}

}  // namespace telvo
