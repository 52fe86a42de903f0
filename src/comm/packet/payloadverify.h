#pragma once

#include <vector>

#include "comm/packet/payload.h"

namespace telvo {

// The keyed-hash value over a packet. It is always the last payload: the packet writes its header,
// the sender computes the value over those bytes and appends it.
class PayloadVerify : public Payload {
public:
    explicit PayloadVerify(unsigned size);
    explicit PayloadVerify(const IBuffer& body);

    bool encode(OBuffer& out) override;
    bool insertVerification(const uint8_t* data, unsigned length) override;
    bool getVerification(const uint8_t*& data, unsigned& length) const override;
    void print(std::ostream& os) const override;

private:
    std::vector<uint8_t> value_;
};

}  // namespace telvo
