#pragma once

#include <cstddef>
#include <cstdint>

namespace telvo {

// Random numbers. Both the "strong" and the "pseudo" source draw from OpenSSL's cryptographic
// generator: the cheaper source of old was not safe for the handles and identifiers it fed.
// The flag only records the caller's intent.
class Random {
public:
    explicit Random(bool strong) : strong_(strong) {}
    Random(const Random&) = delete;
    Random& operator=(const Random&) = delete;

    // Fills n bytes; 1 on success, 0 when the generator failed (error logged). On failure the
    // destination is unusable for anything secret, so callers must check.
    [[nodiscard]] int random(void* destination, std::size_t n);

    // Four random bytes as one int, for non-secret uses (jitter, counter start values). If the
    // generator fails the value comes from the operating system's entropy source instead.
    int operator()();

    bool strong() const { return strong_; }

private:
    bool strong_;
};

}  // namespace telvo
