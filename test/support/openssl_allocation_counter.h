#pragma once
// Counts the allocations OpenSSL makes by replacing its allocator process-wide. Include it in one
// file of a test program of its own: the replacement is installed by a static initialiser, before
// anything in the program has asked OpenSSL for memory, or not at all.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace telvo::test {

// What the program counts; a test may count its own allocations into it too.
inline std::atomic<uint64_t> allocationCount{0};

namespace detail {
inline void* countingMalloc(size_t n, const char*, int) {
    ++allocationCount;
    return std::malloc(n);
}
inline void* countingRealloc(void* p, size_t n, const char*, int) {
    ++allocationCount;
    return std::realloc(p, n);
}
inline void countingFree(void* p, const char*, int) { std::free(p); }
}  // namespace detail

// False when OpenSSL had allocated before the counter could be installed.
inline const bool opensslAllocationsCounted =
    CRYPTO_set_mem_functions(detail::countingMalloc, detail::countingRealloc, detail::countingFree) == 1;

}  // namespace telvo::test
