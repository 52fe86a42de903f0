/*
 * Turns a device's descriptor into the position, size and checksum address of its application
 * area, then builds the image for that area from a firmware file. The byte order found while
 * parsing is used again for the checksum of the image. Building does not repeat the range checks,
 * so a descriptor must have passed parsing first.
 */
#include "app/client/impl/magic/firmware/device_image.h"

#include <algorithm>

#include "app/client/impl/magic/firmware/marshal.h"

namespace {

struct Layout {
    std::size_t length;  // bytes the descriptor must hold
    uint32_t imageLimit, start1, start2, areaSize, checksum;  // checksum 0: fixed by byte order
};

// The length is where the last field read ends: 42 + 4 = 46 here, and 28 + 4 = 32 for the other
// layout.
constexpr Layout kSystemBin{46, 14, 26, 30, 34, 42};
constexpr Layout kBootdataBin{32, 8, 20, 24, 28, 0};

}  // namespace

bool parseDeviceDescriptor(DescriptorKind kind, const uint8_t* bytes, std::size_t length, DeviceDescriptor& out,
                           std::string& error) {
    const Layout& layout = kind == DescriptorKind::SystemBin ? kSystemBin : kBootdataBin;
    out = DeviceDescriptor();
    if (bytes == nullptr || length < layout.length) {
        error = "descriptor of " + std::to_string(length) + " bytes, " + std::to_string(layout.length) + " needed";
        return false;
    }
    static const LittleEndianMarshal little;
    static const BigEndianMarshal big;
    if (kind == DescriptorKind::SystemBin) {
        // Leading bytes FF 00 read as 0x00FF and mean little-endian; 00 FF reads as 0xFF00 and
        // selects big-endian.
        out.littleEndian = little.readUint16(bytes, 0) == 0x00FF;
    } else {
        // Bytes 01 00 00 00 read as 1, so little-endian; 00 00 00 01 reads as 0x01000000, so
        // big-endian.
        out.littleEndian = little.readUint32(bytes, 0) <= 0xFFFF;
    }
    const Marshal& m = out.littleEndian ? static_cast<const Marshal&>(little) : big;
    out.imageLimit = m.readUint32(bytes, layout.imageLimit);
    out.start = m.readUint32(bytes, layout.start1) + m.readUint32(bytes, layout.start2);
    out.areaSize = m.readUint32(bytes, layout.areaSize);
    if (kind == DescriptorKind::SystemBin) {
        out.checksumAddress = m.readUint32(bytes, layout.checksum);
    } else {
        out.checksumAddress = out.littleEndian ? 0x6028 : 0xA400;
    }
    if (out.areaSize < 4 || out.areaSize > kMaxAreaSize || out.areaSize % 4 != 0) {
        error = "area size " + std::to_string(out.areaSize) + " out of range";
        return false;
    }
    // A checksum address below the start would wrap here, which the first test below catches. With
    // start 0x6000 and address 0x6028 the offset is 40, so the area needs at least 44 bytes.
    const uint64_t offset = uint64_t(out.checksumAddress) - out.start;
    if (out.checksumAddress < out.start || offset + 4 > out.areaSize || offset % 4 != 0) {
        error = "checksum address " + std::to_string(out.checksumAddress) + " outside the area at " +
                std::to_string(out.start);
        return false;
    }
    return true;
}

ImageFailure buildApplicationImage(const DeviceDescriptor& d, const uint8_t* firmware, uint32_t firmwareLength,
                                   std::vector<uint8_t>& image) {
    image.clear();
    if (d.imageLimit < firmwareLength) return IMAGE_TOO_LONG;
    if (d.start > firmwareLength || firmwareLength == 0 || firmware == nullptr) return IMAGE_TOO_SHORT;
    static const LittleEndianMarshal little;
    static const BigEndianMarshal big;
    const Marshal& m = d.littleEndian ? static_cast<const Marshal&>(little) : big;
    image.assign(d.areaSize, 0xFF);
    // Cannot underflow, as a start beyond the file was refused above. A start equal to the length
    // copies nothing.
    const uint32_t count = std::min(firmwareLength - d.start, d.areaSize);
    std::copy(firmware + d.start, firmware + d.start + count, image.begin());
    uint32_t sum = 0;
    for (uint32_t offset = 0; offset + 4 <= d.areaSize; offset += 4) sum += m.readUint32(image.data(), offset);
    // Words 5 and 0, with the checksum in the second, sum to 5; 0xFFFFFFFB is written and the area
    // then totals 0.
    m.writeUint32(image.data(), d.checksumAddress - d.start, 0u - sum);
    return IMAGE_OK;
}
