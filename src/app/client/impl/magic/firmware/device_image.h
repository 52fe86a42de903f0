#pragma once

// The device's descriptor file ("system.bin" or "bootdata.bin") and the application image built
// from a firmware file in the layout it gives.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class DescriptorKind { SystemBin, BootdataBin };

struct DeviceDescriptor {
    bool littleEndian = false;
    uint32_t imageLimit = 0;       // the longest firmware file accepted
    uint32_t start = 0;            // offset of the application in the firmware file, address of the image
    uint32_t areaSize = 0;         // length of the image written to the device
    uint32_t checksumAddress = 0;  // the checksum word goes at image offset checksumAddress - start
};

// The largest image the updater builds and sends: far above any boot loader's flash area, far
// below what a descriptor's 32-bit field could ask for.
constexpr uint32_t kMaxAreaSize = 64u * 1024 * 1024;

// Reads the fields in the descriptor's byte order and checks them: the file holds every field,
// the area is 4 to kMaxAreaSize bytes and a multiple of 4, and the checksum word lies within the
// area on a word boundary. False with the reason otherwise.
bool parseDeviceDescriptor(DescriptorKind kind, const uint8_t* bytes, std::size_t length, DeviceDescriptor& out,
                           std::string& error);

// Failure codes of the update's failed state that building the image can give.
enum ImageFailure { IMAGE_OK = 0, IMAGE_TOO_SHORT = 2, IMAGE_TOO_LONG = 3 };

// The area filled with 0xFF, the firmware from the start on copied into it, and at the checksum
// position the two's complement of the sum of the area's 32-bit words (that position counted with
// the contents it had), which is what the boot loaders check. A firmware file longer than the limit, shorter
// than the start or empty is refused.
ImageFailure buildApplicationImage(const DeviceDescriptor& descriptor, const uint8_t* firmware, uint32_t firmwareLength,
                                   std::vector<uint8_t>& image);
