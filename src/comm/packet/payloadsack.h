#pragma once

// SACK: selective-acknowledgement ranges of the stream protocol, (start, end) pairs in wire order.

#include <utility>
#include <vector>

#include "comm/packet/payload.h"

namespace telvo {

class PayloadSack : public Payload {
public:
    typedef std::vector<std::pair<uint32_t, uint32_t>> pairs_t;
    // A sender puts at most this many ranges into one payload.
    static constexpr std::size_t MAX_SENT_PAIRS = 4;

    // Keeps the first MAX_SENT_PAIRS pairs.
    explicit PayloadSack(pairs_t pairs);
    explicit PayloadSack(const IBuffer& body);

    // Replaces the content of pairs with the payload's pairs.
    virtual bool getSack(pairs_t& pairs) const;

    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

private:
    pairs_t pairs_;
};

}  // namespace telvo
