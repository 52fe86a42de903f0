#include "unit/stream/stream_support.h"

#include <algorithm>

namespace telvo::streamtest {

namespace {
enum { ok = 0, noneAvailable = 2, closed = 6 };
}

End writeAll(StreamingInterface& stream, const uint8_t* data, std::size_t size, unsigned deadlineMs) {
    NiceWait wait(deadlineMs);
    std::size_t done = 0;
    while (done < size) {
        std::size_t n = 0;
        int result = stream.send(data + done, size - done, n);
        if (result != ok) return result == closed ? End::peerEnded : End::failed;
        done += n;
        if (n == 0) {
            if (wait.timeOut()) return End::timedOut;
        } else {
            wait = NiceWait(deadlineMs);
        }
    }
    return End::complete;
}

End readToEnd(StreamingInterface& stream, std::vector<uint8_t>& out, std::size_t limit, unsigned deadlineMs) {
    NiceWait wait(deadlineMs);
    std::vector<uint8_t> buffer(64 * 1024);
    while (out.size() < limit) {
        std::size_t n = 0;
        int result = stream.recv(buffer.data(), std::min(buffer.size(), limit - out.size()), n);
        if (result == ok) {
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            wait = NiceWait(deadlineMs);
        } else if (result == noneAvailable) {
            if (wait.timeOut()) return End::timedOut;
        } else {
            return result == closed ? End::peerEnded : End::failed;
        }
    }
    return End::complete;
}

std::vector<uint8_t> pattern(std::size_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

}  // namespace telvo::streamtest
