// Arbitrary bytes as what a device sends during a firmware update. The first byte picks the
// parser: a TFTP datagram, or a "system.bin" / "bootdata.bin" descriptor; the rest is the input.
// Nothing may be read or written outside the input and the image, and whatever a descriptor lets
// through must give an image of its area size with the checksum word inside it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/client/impl/magic/firmware/device_image.h"
#include "app/client/impl/magic/firmware/tftp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0] % 3;
    // A copy of exactly the input's length, so that any read past it is caught.
    const std::vector<uint8_t> input(data + 1, data + size);
    if (selector == 0) {
        tftp::Packet packet;
        if (tftp::parsePacket(input.data(), input.size(), packet)) {
            if (packet.opcode == tftp::DATA && packet.data + packet.dataLength != input.data() + input.size()) {
                __builtin_trap();
            }
            for (char c : packet.errorText) {
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) __builtin_trap();
            }
        }
        return 0;
    }
    DeviceDescriptor descriptor;
    std::string error;
    const DescriptorKind kind = selector == 1 ? DescriptorKind::SystemBin : DescriptorKind::BootdataBin;
    if (!parseDeviceDescriptor(kind, input.data(), input.size(), descriptor, error)) return 0;
    if (descriptor.areaSize % 4 != 0 || descriptor.areaSize > kMaxAreaSize) __builtin_trap();
    if (descriptor.checksumAddress < descriptor.start ||
        uint64_t(descriptor.checksumAddress) - descriptor.start + 4 > descriptor.areaSize) {
        __builtin_trap();
    }
    // Images are built from the descriptor bytes as firmware; keep the areas small enough to be quick.
    if (descriptor.areaSize > (1u << 20)) return 0;
    std::vector<uint8_t> image;
    if (buildApplicationImage(descriptor, input.data(), static_cast<uint32_t>(input.size()), image) == IMAGE_OK &&
        image.size() != descriptor.areaSize) {
        __builtin_trap();
    }
    return 0;
}
