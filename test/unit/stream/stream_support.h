#pragma once

// Helpers of the stream object tests, the netns test and the benchmark: blocking transfers over
// the synchronous stream calls, each with a deadline.

#include "comm/streaming/streaming_interface.h"

#include <cstdint>
#include <vector>

namespace telvo::streamtest {

enum class End { complete, peerEnded, failed, timedOut };

// Writes all bytes; complete, or how it stopped.
End writeAll(StreamingInterface& stream, const uint8_t* data, std::size_t size, unsigned deadlineMs);
// Reads until the peer's end (peerEnded), `limit` bytes (complete), a failure or the deadline.
End readToEnd(StreamingInterface& stream, std::vector<uint8_t>& out, std::size_t limit, unsigned deadlineMs);
// The same through the asynchronous calls, which wake the caller on progress instead of polling.
End writeAllAsync(StreamingInterface& stream, const uint8_t* data, std::size_t size, unsigned deadlineMs);
End readToEndAsync(StreamingInterface& stream, std::vector<uint8_t>& out, std::size_t limit, unsigned deadlineMs);
// Polls the condition until it holds or the deadline passes.
template <class Pred>
bool waitFor(Pred pred, unsigned deadlineMs);

std::vector<uint8_t> pattern(std::size_t size, uint32_t seed = 1);

}  // namespace telvo::streamtest

#include "util/nicewait.h"

template <class Pred>
bool telvo::streamtest::waitFor(Pred pred, unsigned deadlineMs) {
    NiceWait wait(deadlineMs);
    while (!pred()) {
        if (wait.timeOut()) return pred();
    }
    return true;
}
