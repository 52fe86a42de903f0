/*
 * Turns bytes into Base64 text and back by passing them through 24-bit groups: three bytes on one
 * side, four 6-bit values on the other. The alphabet string serves encoding and valueOf() is its
 * inverse for decoding, so the two must change together. The URL-safe pair does no bit work of its
 * own: it translates characters after the standard encoder or before the standard decoder.
 */
#include "util/base64.h"

namespace {

const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of an alphabet character, or -1.
int valueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Swaps characters one for one (from[i] becomes to[i]).
std::string translate(std::string text, const char* from, const char* to) {
    for (char& c : text) {
        for (int i = 0; from[i] != '\0'; ++i) {
            // The break keeps a character that was just replaced from being matched again by a
            // later entry of from.
            if (c == from[i]) {
                c = to[i];
                break;
            }
        }
    }
    return text;
}

}  // namespace

std::string base64_encode(const unsigned char* bytes, unsigned int length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    unsigned int i = 0;
    for (; i + 3 <= length; i += 3) {
        // Bytes 1, 2, 3 make the group 0x010203, which splits into 0, 16, 8, 3 and gives "AQID".
        const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += base64_chars[(group >> 18) & 0x3F];
        out += base64_chars[(group >> 12) & 0x3F];
        out += base64_chars[(group >> 6) & 0x3F];
        out += base64_chars[group & 0x3F];
    }
    const unsigned int rest = length - i;
    if (rest > 0) {
        // The second byte is read only when it exists. A lone 0xFF makes 0xFF0000, so the values
        // are 63 and 48 and the text is "/w==".
        const unsigned group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += base64_chars[(group >> 18) & 0x3F];
        out += base64_chars[(group >> 12) & 0x3F];
        out += rest == 2 ? base64_chars[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned group = 0;
    int count = 0;
    for (const char c : text) {
        const int value = valueOf(static_cast<unsigned char>(c));
        if (value < 0) break;  // '=', blanks, line breaks and anything foreign end the text
        group = (group << 6) | static_cast<unsigned>(value);
        if (++count == 4) {
            out += static_cast<char>((group >> 16) & 0xFF);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // A final group of 2 or 3 characters gives 1 or 2 bytes; the unused low bits are dropped.
    if (count >= 2) {
        // Moves the bits to where a full group would have them: "/w" holds 0xFF0, shifted by 12 to
        // 0xFF0000, whose top byte is 0xFF. A single leftover character has only 6 bits and yields
        // nothing.
        group <<= 6 * (4 - count);
        out += static_cast<char>((group >> 16) & 0xFF);
        if (count == 3) out += static_cast<char>((group >> 8) & 0xFF);
    }
    return out;
}

std::string base64_urlsafe_encode(const unsigned char* bytes, unsigned int length) {
    return translate(base64_encode(bytes, length), "+/=", "-_~");
}

std::string base64_urlsafe_decode(const std::string& text) {
    // Standard characters pass the translation unchanged, so text in either alphabet decodes.
    return base64_decode(translate(text, "-_~", "+/="));
}
