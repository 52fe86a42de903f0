#pragma once

// The secret of one session: 32 random bytes whose text (url-safe base64, 44 characters ending
// in '~') is handed to the application as the session token and must come back with every
// device request as "session_key". Never log either form.

#include <array>
#include <cstdint>
#include <string>

namespace telvo {

class SessionKey {
public:
    // 32 bytes from the cryptographic random source.
    SessionKey();
    // The first 32 bytes the text decodes to, missing bytes zero.
    explicit SessionKey(const std::string& text);
    ~SessionKey();
    SessionKey(const SessionKey& other) = default;
    SessionKey& operator=(const SessionKey& other) = default;

    std::string getKey() const;

    // Both compare in constant time. A text equals only the exact spelling getKey() gives.
    bool operator==(const SessionKey& other) const;
    bool operator==(const std::string& text) const;
    bool operator!=(const SessionKey& other) const { return !(*this == other); }
    bool operator!=(const std::string& text) const { return !(*this == text); }

private:
    std::array<uint8_t, 32> bytes_{};
};

inline bool operator==(const std::string& text, const SessionKey& key) { return key == text; }
inline bool operator!=(const std::string& text, const SessionKey& key) { return key != text; }

}  // namespace telvo
