#pragma once

// PUSH (a sequence number, a push-service id and flags) and PUSH_DATA (purpose, data type and
// opaque bytes). The client only decodes them.

#include <vector>

#include "comm/packet/payload.h"

namespace telvo {

class PayloadPush : public Payload {
public:
    // Flags byte: 0x10 when first is set, else 0x20; 0x40 for second; 0x80 for third.
    PayloadPush(uint32_t seq, uint16_t pnsId, bool first, bool second, bool third);
    explicit PayloadPush(const IBuffer& body);

    bool getSeq(uint32_t& seq) const override;
    bool getFlag(bool& value, uint8_t mask) const override;
    bool getPnsId(uint16_t& id) const override;
    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

private:
    uint32_t seq_ = 0;
    uint16_t pnsId_ = 0;
    uint8_t pushFlags_ = 0;
};

class PayloadPushData : public Payload {
public:
    PayloadPushData(uint8_t purpose, uint8_t dataType, const std::vector<uint8_t>& data);
    explicit PayloadPushData(const IBuffer& body);

    bool getPurpose(uint8_t& purpose) const override;
    bool getDataType(uint8_t& type) const override;
    virtual bool getData(std::vector<uint8_t>& data, uint32_t& count) const;
    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

private:
    uint8_t purpose_ = 0;
    uint8_t dataType_ = 0;
    std::vector<uint8_t> data_;
};

}  // namespace telvo
