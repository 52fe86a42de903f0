#include "app/client/impl/session/session_key.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "base/log.h"
#include "crypto/openssl_types.h"
#include "crypto/random.h"
#include "util/base64.h"

namespace telvo {

TELVO_LOG_MODULE(APP);

SessionKey::SessionKey() {
    Random random(true);
    if (random.random(bytes_.data(), bytes_.size()) != 1) {
        // A guessable key would let any local page drive the user's devices.
        TELVO_FATAL_STOP("No random bytes for a session key");
    }
}

SessionKey::SessionKey(const std::string& text) {
    std::string decoded = base64_urlsafe_decode(text);
    std::copy_n(decoded.begin(), std::min(decoded.size(), bytes_.size()), bytes_.begin());
    OPENSSL_cleanse(&decoded[0], decoded.size());
}

SessionKey::~SessionKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string SessionKey::getKey() const {
    return base64_urlsafe_encode(bytes_.data(), static_cast<unsigned>(bytes_.size()));
}

bool SessionKey::operator==(const SessionKey& other) const {
    return constantTimeEqual(bytes_.data(), other.bytes_.data(), bytes_.size());
}

bool SessionKey::operator==(const std::string& text) const {
    std::string mine = getKey();
    // The length of a key text is no secret: every key has 44 characters.
    bool equal = text.size() == mine.size() && constantTimeEqual(text.data(), mine.data(), mine.size());
    OPENSSL_cleanse(&mine[0], mine.size());
    return equal;
}

}  // namespace telvo
