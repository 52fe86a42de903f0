// The firmware update's formats: TFTP packets, the device descriptor, the image and its checksum,
// and how announcements are matched to a device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/client/impl/magic/firmware/announcement_listener.h"
#include "app/client/impl/magic/firmware/device_image.h"
#include "app/client/impl/magic/firmware/marshal.h"
#include "app/client/impl/magic/firmware/tftp_packet.h"

namespace {

// Checks the firmware update's builders and parsers against byte strings written by hand, all in
// memory. A descriptor file is parsed into a byte order, an image limit, a start, an area size and
// a checksum address, and the image builder uses those fields to cut, pad and checksum the
// firmware. The image tests fill the descriptor by hand, so an error in the parser does not reach
// them. A parsed MAC address is in the same way the input for matching announcements.
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(TftpPacket, RequestLayout) {
    uint8_t buffer[1500];
    const uint16_t n = tftp::buildRequest(buffer, sizeof buffer, tftp::WRQ, "app.bin");
    // The length is given because the text contains NUL bytes: 2 for the opcode, 7 for the name, 5
    // for the mode and 2 terminators make 16.
    const std::string expected("\0\2app.bin\0octet\0", 16);
    ASSERT_EQ(expected.size(), n);
    EXPECT_EQ(0, std::memcmp(expected.data(), buffer, n));
    // A name that does not fit is refused rather than written past the buffer.
    const std::string longName(1495, 'x');
    // The request would need 2 + 1495 + 1 + 5 + 1 = 1504 bytes, 4 more than the buffer has. A
    // length of 0 reports the refusal.
    EXPECT_EQ(0, tftp::buildRequest(buffer, sizeof buffer, tftp::RRQ, longName.c_str()));
}

TEST(TftpPacket, ParsesEachKindAndRefusesMalformed) {
    tftp::Packet p;
    const auto data = bytes(std::string("\0\3\1\2abc", 7));
    ASSERT_TRUE(tftp::parsePacket(data.data(), data.size(), p));
    EXPECT_EQ(tftp::DATA, p.opcode);
    EXPECT_EQ(0x0102, p.block);
    // The header takes 4 of the 7 bytes: the opcode and the block number, high byte first.
    EXPECT_EQ(3u, p.dataLength);

    const auto error = bytes(std::string("\0\5\0\1File not found\0", 19));
    ASSERT_TRUE(tftp::parsePacket(error.data(), error.size(), p));
    EXPECT_EQ(tftp::ERROR, p.opcode);
    EXPECT_EQ(1, p.errorCode);
    EXPECT_EQ("File not found", p.errorText);

    // Control characters of a server's text never reach the log as they are.
    const auto nasty = bytes(std::string("\0\5\0\2bad\nline\x1b", 13));
    // This error text has no terminating NUL and is accepted all the same, unlike the unterminated
    // requests below. The newline and the escape character each become a question mark.
    ASSERT_TRUE(tftp::parsePacket(nasty.data(), nasty.size(), p));
    EXPECT_EQ("bad?line?", p.errorText);

    const std::vector<std::string> malformed = {
        std::string("", 0), std::string("\0", 1), std::string("\0\3\0", 3),           // too short
        std::string("\0\4\0\1\0", 5),                                                  // ACK with a tail
        std::string("\0\1name", 6), std::string("\0\2name\0octet", 12),                // unterminated request
        std::string("\0\6\0\1", 4), std::string("\xff\xff\0\1", 4),                    // unknown opcodes
    };
    for (const auto& m : malformed) {
        const auto b = bytes(m);
        EXPECT_FALSE(tftp::parsePacket(b.data(), b.size(), p)) << "length " << m.size();
    }
}

TEST(Marshal, ByteOrders) {
    uint8_t b[6] = {};
    BigEndianMarshal big;
    LittleEndianMarshal little;
    // Offset 1 is odd on purpose of the check: the value has to be written and read correctly at
    // an unaligned address.
    big.writeUint32(b, 1, 0x11223344);
    EXPECT_EQ(0, std::memcmp(b + 1, "\x11\x22\x33\x44", 4));
    EXPECT_EQ(0x11223344u, big.readUint32(b, 1));
    EXPECT_EQ(0x44332211u, little.readUint32(b, 1));
    // Overwrites bytes 0 and 1 with CD AB, which read big-endian give 0xCDAB.
    little.writeUint16(b, 0, 0xABCD);
    EXPECT_EQ(0xCD, b[0]);
    EXPECT_EQ(0xCDAB, big.readUint16(b, 0));
}

// Builds the smallest complete SystemBin descriptor: the last field starts at 42 and takes 4
// bytes, which makes 46. The first two bytes mark the byte order, FF 00 for little-endian and 00
// FF for big-endian, and the fields are written in that order.
std::vector<uint8_t> systemBin(bool little, uint32_t limit, uint32_t start1, uint32_t start2, uint32_t area,
                               uint32_t checksum) {
    std::vector<uint8_t> d(46, 0);
    d[0] = little ? 0xFF : 0x00;
    d[1] = little ? 0x00 : 0xFF;
    auto put = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(little ? v >> (8 * i) : v >> (24 - 8 * i));
    };
    put(14, limit);
    put(26, start1);
    put(30, start2);
    put(34, area);
    put(42, checksum);
    return d;
}

TEST(DeviceDescriptor, SystemBinByteOrderAndFields) {
    for (bool little : {true, false}) {
        // The start is the sum of two fields, 0x100 + 0x20 = 0x120. The checksum address 0x128
        // lies 8 bytes after it, inside the area of 0x400 bytes.
        const auto d = systemBin(little, 0x10000, 0x100, 0x20, 0x400, 0x120 + 8);
        DeviceDescriptor out;
        std::string error;
        ASSERT_TRUE(parseDeviceDescriptor(DescriptorKind::SystemBin, d.data(), d.size(), out, error)) << error;
        EXPECT_EQ(little, out.littleEndian);
        EXPECT_EQ(0x10000u, out.imageLimit);
        EXPECT_EQ(0x120u, out.start);
        EXPECT_EQ(0x400u, out.areaSize);
        EXPECT_EQ(0x128u, out.checksumAddress);
    }
}

TEST(DeviceDescriptor, BootdataBinByteOrderAndFixedChecksumAddress) {
    // 00 00 01 00 reads 0x00010000 little-endian: above 0xFFFF, so the file is big-endian.
    std::vector<uint8_t> d(32, 0);
    d[2] = 0x01;
    d[11] = 0x40;                 // limit 0x40 big-endian... at offset 8
    // Bytes 20 to 23 are 00 00 A0 00, read big-endian as 0xA000.
    d[22] = 0xA0;                 // start summand 0xA000
    d[29] = 0x10;                 // area 0x100000
    DeviceDescriptor out;
    std::string error;
    ASSERT_TRUE(parseDeviceDescriptor(DescriptorKind::BootdataBin, d.data(), d.size(), out, error)) << error;
    EXPECT_FALSE(out.littleEndian);
    // No byte of the descriptor was set for the checksum address. It comes out 0x400 above the
    // start here, and 0x28 above the start in the little-endian case below.
    EXPECT_EQ(0xA400u, out.checksumAddress);
    EXPECT_EQ(0xA000u, out.start);
    EXPECT_EQ(0x100000u, out.areaSize);

    // Clears the big-endian values first. The limit at offset 8 then stays 0, which the parser
    // accepts.
    d.assign(32, 0);
    d[0] = 0x01;  // 1 little-endian
    d[28] = 0x00;
    d[29] = 0x80;  // area 0x8000 little-endian
    d[20] = 0x00;
    d[21] = 0x60;  // start 0x6000
    ASSERT_TRUE(parseDeviceDescriptor(DescriptorKind::BootdataBin, d.data(), d.size(), out, error)) << error;
    EXPECT_TRUE(out.littleEndian);
    EXPECT_EQ(0x6028u, out.checksumAddress);
}

// Fields that would make the image huge or put the checksum word outside it are refused.
TEST(DeviceDescriptor, OutOfRangeFieldsAreRefused) {
    // Each case is meant to fail for one reason. 0xFFFFFFFC is a multiple of 4, so only its size
    // is wrong; with an area of 64 the last word starts at 60, so a checksum at 64 is just
    // outside; 0xFC is one word before the start 0x100; 45 bytes are one short of a full
    // descriptor.
    struct Case {
        const char* what;
        std::vector<uint8_t> descriptor;
    } cases[] = {
        {"area of 4 GiB - 4", systemBin(true, ~0u, 0, 0, 0xFFFFFFFC, 0)},
        {"area of 0", systemBin(true, 100, 0, 0, 0, 0)},
        {"area not a word multiple", systemBin(true, 100, 0, 0, 10, 0)},
        {"checksum beyond the area", systemBin(true, 100, 0, 0, 64, 64)},
        {"checksum before the start", systemBin(false, 100, 0x100, 0, 64, 0xFC)},
        {"checksum off a word boundary", systemBin(false, 100, 0, 0, 64, 6)},
        {"descriptor cut short", std::vector<uint8_t>(45, 0)},
    };
    for (const auto& c : cases) {
        DeviceDescriptor out;
        std::string error;
        EXPECT_FALSE(parseDeviceDescriptor(DescriptorKind::SystemBin, c.descriptor.data(), c.descriptor.size(), out, error))
            << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    DeviceDescriptor out;
    std::string error;
    // A null pointer with length 0 must be refused on the length, before anything is read.
    EXPECT_FALSE(parseDeviceDescriptor(DescriptorKind::BootdataBin, nullptr, 0, out, error));
}

TEST(ApplicationImage, ChecksumOfTwoWords) {
    DeviceDescriptor d;
    d.littleEndian = true;
    d.imageLimit = 100;
    d.start = 0;
    d.areaSize = 8;
    d.checksumAddress = 4;
    const uint8_t firmware[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    std::vector<uint8_t> image;
    ASSERT_EQ(IMAGE_OK, buildApplicationImage(d, firmware, sizeof firmware, image));
    // The checksum is the negated sum of all words, with the old contents of its own position
    // included: 0 - (1 + 2) = 0xFFFFFFFD, stored low byte first.
    const std::vector<uint8_t> expected = {1, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(expected, image);
}

TEST(ApplicationImage, ShortFirmwareIsPaddedAndLimitsHold) {
    DeviceDescriptor d;
    d.littleEndian = false;
    d.imageLimit = 16;
    d.start = 4;
    d.areaSize = 16;
    // The address counts from the same origin as the start, so the word sits at offset 16 - 4 = 12
    // of the image.
    d.checksumAddress = 4 + 12;
    const uint8_t firmware[10] = {9, 9, 9, 9, 0, 0, 0, 1, 0xAA, 0xBB};
    std::vector<uint8_t> image;
    // The image begins at firmware byte 4. The remaining 6 bytes are filled up with 0xFF to the
    // area size of 16.
    ASSERT_EQ(IMAGE_OK, buildApplicationImage(d, firmware, sizeof firmware, image));
    ASSERT_EQ(16u, image.size());
    // Words: 00000001, AABBFFFF, FFFFFFFF, FFFFFFFF (checksum position, old contents).
    const uint32_t sum = 1u + 0xAABBFFFFu + 0xFFFFFFFFu + 0xFFFFFFFFu;
    // The sum wraps at 32 bits to 0xAABBFFFE, so the stored word is 0x55440002, high byte first.
    const uint32_t word = 0u - sum;
    const std::vector<uint8_t> expected = {0, 0, 0, 1, 0xAA, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
    EXPECT_EQ(expected, image);

    uint8_t big[17] = {};
    // 17 bytes exceed the limit of 16, although the 13 left after the start would fit the area.
    // The image of the earlier success must be emptied as well.
    EXPECT_EQ(IMAGE_TOO_LONG, buildApplicationImage(d, big, sizeof big, image));
    EXPECT_TRUE(image.empty());
    // Three bytes end before the start at 4, so there is nothing to put into the image.
    EXPECT_EQ(IMAGE_TOO_SHORT, buildApplicationImage(d, firmware, 3, image));
    d.start = 0;
    // Moved along with the start: 16 would lie just past an area that now covers 0 to 15. That
    // leaves the empty firmware as the only reason for the refusal.
    d.checksumAddress = 0;
    EXPECT_EQ(IMAGE_TOO_SHORT, buildApplicationImage(d, firmware, 0, image));
}

TEST(Announcement, MacAddressForms) {
    const auto mac = parseMacAddress("00:1A:2b:3c:4D:5e");
    ASSERT_TRUE(mac);
    EXPECT_EQ((std::array<uint8_t, 6>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), *mac);
    EXPECT_EQ(mac, parseMacAddress("001a2b3c4d5e"));
    EXPECT_EQ(mac, parseMacAddress("00-1a-2b-3c-4d-5e"));
    // One kind of separator has to be used throughout, with exactly six pairs of hex digits and
    // nothing after them.
    for (const char* bad : {"", "00:1a:2b:3c:4d", "00:1a:2b:3c:4d:5e:6f", "00:1a-2b:3c:4d:5e", "zz:1a:2b:3c:4d:5e",
                            "00:1a:2b:3c:4d:5e; rm"}) {
        EXPECT_FALSE(parseMacAddress(bad)) << bad;
    }
    // A match may be text in one of the accepted forms or the six raw bytes, at any place these
    // datagrams have it. The raw case cut to 8 bytes lacks the last address byte and must not
    // match.
    const struct {
        std::string datagram;
        bool matches;
    } cases[] = {
        {"BOOT mac=00:1a:2b:3c:4d:5e", true},
        {"BOOT MAC=00-1A-2B-3C-4D-5E", true},
        {"id 001A2B3C4D5E v2", true},
        {std::string("BL\0\x00\x1a\x2b\x3c\x4d\x5e", 9), true},
        {"BOOT mac=00:1a:2b:3c:4d:5f", false},
        {std::string("BL\0\x00\x1a\x2b\x3c\x4d", 8), false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The length goes along with the pointer because the raw form contains NUL bytes.
        EXPECT_EQ(c.matches, announcementCarriesMac(reinterpret_cast<const uint8_t*>(c.datagram.data()),
                                                    c.datagram.size(), *mac))
            << c.datagram;
    }
}

}  // namespace
