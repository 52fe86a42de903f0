/*
 * Moves two push payloads between objects and bytes. A sending constructor fixes the length and
 * marks the object encodable, while a decoding one starts in DECODE_ERROR and reaches DECODED only
 * after its last read succeeds. Each encode passes the members to encodePayloadFields in the order
 * the decoder reads them, so the two lists must change together. The getters copy members out
 * without looking at the state.
 */
#include "comm/packet/payloadpush.h"

#include <ostream>

#include "base/log.h"
#include "comm/packet/payload_fields.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {
// Seven bytes follow the header: 4 for seq_, 2 for pnsId_ and 1 for pushFlags_.
constexpr unsigned PUSH_LENGTH = Payload::HEADER_LENGTH + 7;
constexpr unsigned PUSH_DATA_FIXED = Payload::HEADER_LENGTH + 2;
}  // namespace

// ---- PUSH

PayloadPush::PayloadPush(uint32_t seq, uint16_t pnsId, bool first, bool second, bool third)
    : Payload(PUSH, 0, PUSH_LENGTH, ENCODABLE),
      seq_(seq),
      pnsId_(pnsId),
      pushFlags_(static_cast<uint8_t>((first ? 0x10 : 0x20) | (second ? 0x40 : 0) | (third ? 0x80 : 0))) {}

PayloadPush::PayloadPush(const IBuffer& body) : Payload(PUSH, 0, PUSH_LENGTH, DECODE_ERROR) {
    // The chain stops at the first failed read, so the state stays DECODE_ERROR.
    if (body.read(seq_) && body.read(pnsId_) && body.read(pushFlags_)) setState(DECODED);
}

bool PayloadPush::getSeq(uint32_t& seq) const {
    seq = seq_;
    return true;
}

// True when at least one bit of mask is set: flags of 0x60 give true for 0x40 and false for 0x10.
bool PayloadPush::getFlag(bool& value, uint8_t mask) const {
    value = (pushFlags_ & mask) != 0;
    return true;
}

bool PayloadPush::getPnsId(uint16_t& id) const {
    id = pnsId_;
    return true;
}

bool PayloadPush::encode(OBuffer& out) { return encodePayloadFields(*this, out, seq_, pnsId_, pushFlags_); }

void PayloadPush::print(std::ostream& os) const {
    printHeader(os, "Push");
    os << "Sequence number: " << seq_ << ", pnsId: " << pnsId_ << "\n";
}

// ---- PUSH_DATA

PayloadPushData::PayloadPushData(uint8_t purpose, uint8_t dataType, const std::vector<uint8_t>& data)
    : Payload(PUSH_DATA, 0, PUSH_DATA_FIXED + static_cast<unsigned>(data.size()), ENCODABLE),
      purpose_(purpose),
      dataType_(dataType),
      data_(data) {}

PayloadPushData::PayloadPushData(const IBuffer& body) : Payload(PUSH_DATA, 0, PUSH_DATA_FIXED, DECODE_ERROR) {
    // A missing purpose or data type byte reads as 0.
    body.read(purpose_);
    body.read(dataType_);
    // Everything left in the body is data, and this read alone decides the state.
    if (body.read(data_, body.free())) setState(DECODED);
}

bool PayloadPushData::getPurpose(uint8_t& purpose) const {
    purpose = purpose_;
    return true;
}

bool PayloadPushData::getDataType(uint8_t& type) const {
    type = dataType_;
    return true;
}

bool PayloadPushData::getData(std::vector<uint8_t>& data, uint32_t& count) const {
    data = data_;
    count = static_cast<uint32_t>(data_.size());
    return true;
}

bool PayloadPushData::encode(OBuffer& out) { return encodePayloadFields(*this, out, purpose_, dataType_, data_); }

void PayloadPushData::print(std::ostream& os) const {
    printHeader(os, "PUSH_DATA");
    os << "Purpose: " << unsigned(purpose_) << ", data type: " << unsigned(dataType_) << ", data:\n";
    // Written by count and not as text, so a zero byte does not end the output.
    os.write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
}

}  // namespace telvo
