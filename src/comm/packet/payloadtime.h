#pragma once

#include "comm/packet/payload.h"

namespace telvo {

// A time stamp (seconds since 1970 UTC) with its time type; type 0 means the field holds a time.
class PayloadTime : public Payload {
public:
    PayloadTime();
    explicit PayloadTime(const IBuffer& body);

    bool encode(OBuffer& out) override;
    bool getTime(long& time) const override;
    bool getTimeType(int& type) const override;
    void print(std::ostream& os) const override;

private:
    uint8_t timeType_ = 0;
    uint32_t time_ = 0;
};

}  // namespace telvo
