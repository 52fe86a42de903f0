/*
 * Moves a test's bytes through a stream and reports how the transfer ended, either by polling send
 * and recv or by starting one asynchronous operation at a time and waiting for it. In both ways
 * the deadline limits a stall, not the whole transfer, because progress starts it anew. A
 * timed-out asynchronous transfer force-closes the stream, since its operation is still pending,
 * while a polling one leaves the stream as it was. A generator of repeatable bytes supplies data
 * to compare after the trip.
 */
#include "unit/stream/stream_support.h"

#include "comm/streaming/streamc_error.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

namespace telvo::streamtest {

namespace {
// These have to agree with the results of send and recv.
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
        // An ok result with n at 0 means the stream took nothing this time, so the same bytes are
        // offered again until the deadline passes.
        if (n == 0) {
            if (wait.timeOut()) return End::timedOut;
        } else {
            wait = NiceWait(deadlineMs);
        }
    }
    return End::complete;
}

// Appends to `out`, whose size on entry counts towards `limit`. Reaching the limit returns before
// the peer's end is seen, so a caller expecting `size` bytes and then the end passes size + 1.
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

namespace {

typedef std::pair<boost::system::error_code, unsigned> Outcome;

// Waits for one asynchronous call; the promise is shared, so a late completion finds it alive.
template <class Start>
bool await(Start start, unsigned deadlineMs, Outcome& outcome) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // The handler may run once at most, as a second set_value would throw.
    start([promise](const boost::system::error_code& e, unsigned n) { promise->set_value({e, n}); });
    // On a time-out `outcome` stays untouched and the operation is still pending, so the caller
    // has to end it.
    if (future.wait_for(std::chrono::milliseconds(deadlineMs)) != std::future_status::ready) return false;
    outcome = future.get();
    return true;
}

}  // namespace

End writeAllAsync(StreamingInterface& stream, const uint8_t* data, std::size_t size, unsigned deadlineMs) {
    std::size_t done = 0;
    while (done < size) {
        Outcome o;
        if (!await([&](StreamingInterface::IoHandler h) { stream.asyncWriteSome(data + done, size - done, h); },
                   deadlineMs, o)) {
            // The pending write must not touch the caller's data any more.
            stream.forceClose();
            return End::timedOut;
        }
        // A write that fails with this error counts as the peer's end; the read below also accepts
        // UTELVO_STREAM_CLOSED as one.
        if (o.first) return o.first == make_error_code(UTELVO_STREAM_RW_ERROR) ? End::peerEnded : End::failed;
        done += o.second;
    }
    return End::complete;
}

End readToEndAsync(StreamingInterface& stream, std::vector<uint8_t>& out, std::size_t limit, unsigned deadlineMs) {
    // Shared with the pending read, which may outlive a timed-out wait.
    auto buffer = std::make_shared<std::vector<uint8_t>>(256 * 1024);
    while (out.size() < limit) {
        Outcome o;
        const std::size_t want = std::min(buffer->size(), limit - out.size());
        if (!await(
                [&](StreamingInterface::IoHandler h) {
                    stream.asyncReadSome(buffer->data(), want,
                                         [h, buffer](const boost::system::error_code& e, unsigned n) { h(e, n); });
                },
                deadlineMs, o)) {
            stream.forceClose();
            return End::timedOut;
        }
        if (o.first) {
            return o.first == make_error_code(UTELVO_STREAM_CLOSED) || o.first == make_error_code(UTELVO_STREAM_RW_ERROR)
                       ? End::peerEnded
                       : End::failed;
        }
        out.insert(out.end(), buffer->begin(), buffer->begin() + o.second);
    }
    return End::complete;
}

// The same size and seed give the same bytes. A xorshift state of zero would stay zero, so the 1
// added below lets seed 0 start from 1; its first step gives 0x42021 and so the byte 0x21.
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
