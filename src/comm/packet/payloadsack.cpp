/*
 * Converts range pairs to and from 8-byte wire entries. Only the sending constructor applies
 * MAX_SENT_PAIRS; the decoder takes as many pairs as the body holds.
 */
#include "comm/packet/payloadsack.h"

#include <ostream>

#include "base/log.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {
constexpr unsigned PAIR_LENGTH = 8;
}

PayloadSack::PayloadSack(pairs_t pairs) : Payload(SACK, 0, HEADER_LENGTH, ENCODABLE), pairs_(std::move(pairs)) {
    if (pairs_.size() > MAX_SENT_PAIRS) pairs_.resize(MAX_SENT_PAIRS);
    // Computed after the cut, so the length covers only the kept pairs: six given pairs become
    // four, which makes HEADER_LENGTH + 32.
    setLength(HEADER_LENGTH + PAIR_LENGTH * static_cast<unsigned>(pairs_.size()));
}

PayloadSack::PayloadSack(const IBuffer& body) : Payload(SACK, 0, HEADER_LENGTH, DECODE_ERROR) {
    // Counts whole pairs only: 20 bytes give 2 pairs and the last 4 bytes stay unread. An empty
    // body decodes to no pairs.
    const unsigned n = body.free() / PAIR_LENGTH;
    pairs_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        uint32_t start = 0;
        uint32_t end = 0;
        if (!body.read(start) || !body.read(end)) {
            TLOG(LogMask::user1) << "Can't read Sack";
            return;
        }
        pairs_.emplace_back(start, end);
    }
    setState(DECODED);
}

bool PayloadSack::getSack(pairs_t& pairs) const {
    pairs = pairs_;
    return true;
}

bool PayloadSack::encode(OBuffer& out) {
    uint8_t* const begin = out.getPos();
    bool ok = encodeHeader(out);
    for (auto it = pairs_.begin(); ok && it != pairs_.end(); ++it) ok = out.write(it->first) && out.write(it->second);
    // A pair may be half written here, so the writer returns to where the header began.
    if (!ok) out.goBack(begin);
    return ok;
}

void PayloadSack::print(std::ostream& os) const {
    printHeader(os, "SACK");
    os << "Pairs= " << pairs_.size() << "\n - ";
    for (const auto& p : pairs_) os << " [" << p.first << "," << p.second << "]";
    os << "\n";
}

}  // namespace telvo
