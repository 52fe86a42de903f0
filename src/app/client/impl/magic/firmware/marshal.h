#pragma once

// The 16-bit and 32-bit integers of a device's descriptor and image, in the device's byte order.
// Callers check the offsets against the array first.

#include <cstdint>

class Marshal {
public:
    virtual ~Marshal() = default;
    virtual void writeUint16(uint8_t* bytes, uint32_t offset, uint16_t value) const = 0;
    virtual void writeUint32(uint8_t* bytes, uint32_t offset, uint32_t value) const = 0;
    virtual uint16_t readUint16(const uint8_t* bytes, uint32_t offset) const = 0;
    virtual uint32_t readUint32(const uint8_t* bytes, uint32_t offset) const = 0;
};

class BigEndianMarshal : public Marshal {
public:
    void writeUint16(uint8_t* bytes, uint32_t offset, uint16_t value) const override;
    void writeUint32(uint8_t* bytes, uint32_t offset, uint32_t value) const override;
    uint16_t readUint16(const uint8_t* bytes, uint32_t offset) const override;
    uint32_t readUint32(const uint8_t* bytes, uint32_t offset) const override;
};

class LittleEndianMarshal : public Marshal {
public:
    void writeUint16(uint8_t* bytes, uint32_t offset, uint16_t value) const override;
    void writeUint32(uint8_t* bytes, uint32_t offset, uint32_t value) const override;
    uint16_t readUint16(const uint8_t* bytes, uint32_t offset) const override;
    uint32_t readUint32(const uint8_t* bytes, uint32_t offset) const override;
};
