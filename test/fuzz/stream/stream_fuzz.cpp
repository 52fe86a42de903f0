// Windows, data and SACK pairs from a peer, mixed with timer runs and application calls, fed to an
// open stream. Input: a sequence of steps, each led by a kind byte.
#include "unit/stream/scripted_host.h"

#include <cstddef>
#include <cstdint>

using namespace streamtest;

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    // The check comes before any change, so a failed take leaves the reader where it was. Taking 0
    // bytes succeeds even at the end of the input.
    bool take(size_t k, const uint8_t** out) {
        if (k > n) return false;
        *out = p;
        p += k;
        n -= k;
        return true;
    }
    bool byte(uint8_t* out) {
        const uint8_t* b;
        if (!take(1, &b)) return false;
        *out = *b;
        return true;
    }
};

// Big-endian: 00 00 01 02 gives 258. The cast precedes the shift because a first byte of 0x80 or
// more would overflow a signed int.
uint32_t be32(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    captureLog(false);
    auto e = acceptedStream(true, 100);
    Reader in{data, size};
    uint8_t kind;
    for (int steps = 0; steps < 200 && in.byte(&kind); ++steps) {
        switch (kind % 5) {
        case 0: {
            uint8_t wlen, dlen, count;
            const uint8_t *w, *d, *pairs;
            // The remainders keep a window at 0 to 28 bytes and the pairs at 0 to 4, 8 bytes each:
            // a count byte of 7 takes 2 pairs, 16 bytes. Input that runs short ends the whole run.
            if (!in.byte(&wlen) || !in.take(wlen % 29, &w) || !in.byte(&dlen) || !in.take(dlen, &d) ||
                !in.byte(&count) || !in.take(8u * (count % 5), &pairs))
                return 0;
            telvo_win_info info{};
            // A refused window skips the event, but its bytes are already consumed, so the next
            // step starts after them.
            if (!telvo_stream_read_window(w, wlen % 29, &info)) break;
            telvo_stream_sack_data sack{};
            sack.count = count % 5;
            for (unsigned i = 0; i < sack.count; ++i) {
                sack.pairs[i].start = be32(pairs + 8 * i);
                sack.pairs[i].end = be32(pairs + 8 * i + 4);
            }
            telvo_stream_tcb_event(&e->s, &info, dlen ? d : nullptr, dlen, &sack);
            break;
        }
        case 1:
            advance(700);
            e->check(true);
            break;
        case 2:
            e->readAll();
            break;
        case 3:
            e->write(bytes(450));
            break;
        // Closing doesn't end the loop, so later steps also reach a stream after its close.
        case 4:
            utelvo_stream_close(&e->s);
            break;
        }
        e->take();
    }
    return 0;
}
