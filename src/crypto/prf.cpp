/*
 * Computes HMAC values and stretches them into key material of a requested length. prfplus calls
 * tn once per block, tn assembles the input and calls prf, and prf runs one complete HMAC through
 * the helpers of openssl_util. An empty vector reports failure at each of these levels, and
 * intermediate key material is wiped before its buffer is released.
 */
#include "crypto/prf.h"

#include <cstring>

#include "base/log.h"
#include "crypto/openssl_types.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// Must agree with digestName(): prf treats a MAC of another length as a failure, so a new type
// needs a case in both switches.
unsigned Prf::prfLength() const {
    switch (type_) {
        case HMAC_SHA1:
            return 20;
        case HMAC_SHA256:
            return 32;
    }
    TELVO_FATAL_STOP("prf length for prf type: " << static_cast<int>(type_) << " not implemented");
}

const char* Prf::digestName() const {
    switch (type_) {
        case HMAC_SHA1:
            return "SHA1";
        case HMAC_SHA256:
            return "SHA256";
    }
    TELVO_FATAL_STOP("prf not implemented for prf_type " << static_cast<int>(type_));
}

std::vector<uint8_t> Prf::prf(const uint8_t* key, std::size_t keyLength, const uint8_t* data,
                              std::size_t dataLength) const {
    std::vector<uint8_t> out(prfLength());
    HmacCtxPtr ctx = newHmac(digestName(), key, keyLength);
    if (!ctx || !updateHmac(ctx.get(), data, dataLength) || finishHmac(ctx.get(), out.data(), out.size()) != out.size()) {
        TLOG_ERROR << "HMAC failed: " << openSSLErrorText();
        return std::vector<uint8_t>();
    }
    return out;
}

std::vector<uint8_t> Prf::prf(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) const {
    return prf(key.data(), key.size(), data.data(), data.size());
}

bool Prf::prf(const uint8_t* key, unsigned keyLength, const uint8_t* data, unsigned dataLength, uint8_t* out,
              unsigned outLength) const {
    // Stricter than the vector overloads, which let an empty key or empty data through. The bound
    // on outLength also keeps the memcpy below inside the computed value.
    if (key == nullptr || data == nullptr || out == nullptr || keyLength == 0 || dataLength == 0 || outLength == 0 ||
        outLength > prfLength()) {
        return false;
    }
    std::vector<uint8_t> value = prf(key, keyLength, data, dataLength);
    if (value.empty()) {
        return false;
    }
    std::memcpy(out, value.data(), outLength);
    // The whole value is wiped, including the bytes past outLength that the caller did not
    // receive.
    cleanse(value.data(), value.size());
    return true;
}

std::vector<uint8_t> Prf::tn(const std::vector<uint8_t>& key, const std::vector<uint8_t>& previous,
                             const uint8_t* seed, std::size_t seedLength, uint8_t counter) const {
    std::vector<uint8_t> input(previous);
    if (seedLength > 0) {
        input.insert(input.end(), seed, seed + seedLength);
    }
    input.push_back(counter);
    std::vector<uint8_t> block = prf(key, input);
    // The input holds the previous block, which is itself part of the derived key output.
    cleanse(input.data(), input.size());
    return block;
}

std::vector<uint8_t> Prf::prfplus(const uint8_t* key, std::size_t keyLength, const uint8_t* seed,
                                  std::size_t seedLength, unsigned length) const {
    const unsigned blockLength = prfLength();
    // Counted in 64 bits: a length near UINT_MAX must not wrap to a small block count.
    const uint64_t blocks = (static_cast<uint64_t>(length) + blockLength - 1) / blockLength;
    // Checked before any work, this also keeps the counter within its single byte. The limit is
    // 254 * 32 = 8128 bytes for SHA-256 and 254 * 20 = 5080 for SHA-1.
    if (blocks > maxBlocks) {
        TLOG_ERROR << "prf+ cannot produce " << length << " bytes, at most " << maxBlocks * blockLength;
        return std::vector<uint8_t>();
    }
    std::vector<uint8_t> k(key, key + keyLength);
    std::vector<uint8_t> out;
    // Reserving room for all whole blocks keeps the inserts from reallocating, which would leave
    // unwiped copies of key material in freed memory.
    out.reserve(static_cast<std::size_t>(blocks * blockLength));
    std::vector<uint8_t> previous;
    for (uint64_t i = 1; i <= blocks; ++i) {
        std::vector<uint8_t> block = tn(k, previous, seed, seedLength, static_cast<uint8_t>(i));
        cleanse(previous.data(), previous.size());
        if (block.empty()) {
            cleanse(out.data(), out.size());
            cleanse(k.data(), k.size());
            return std::vector<uint8_t>();
        }
        out.insert(out.end(), block.begin(), block.end());
        // The new block becomes the input of the next round without another copy; the buffer it
        // replaces was wiped above.
        previous.swap(block);
    }
    cleanse(previous.data(), previous.size());
    cleanse(k.data(), k.size());
    // The last block is usually cut, and resize does not clear what it drops. For 100 bytes with
    // SHA-256, (100 + 31) / 32 gives 4 blocks or 128 bytes, so 28 are wiped here.
    cleanse(out.data() + length, out.size() - length);
    out.resize(length);
    return out;
}

std::vector<uint8_t> Prf::prfplus(const std::vector<uint8_t>& key, const std::vector<uint8_t>& seed,
                                  unsigned length) const {
    return prfplus(key.data(), key.size(), seed.data(), seed.size(), length);
}

}  // namespace telvo
