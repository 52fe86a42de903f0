// URL text of parameter values, and the text form used in device pages.

#include <cctype>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>

#include <json/json.h>

#include "app/client/impl/utelvo/parameter_forms.h"
#include "app/client/impl/utelvo/parameter_instance.h"
#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

// Compares text[from, to) with word. Only the text is folded, so word has to be given in lower
// case. Both sides must end together: against "inf", "in" fails because word is not used up and
// "infi" because the text is not.
bool equalsIgnoreCase(const std::string& text, std::size_t from, std::size_t to, const char* word) {
    std::size_t i = from;
    for (; i < to && *word != '\0'; ++i, ++word) {
        // tolower is undefined for a negative char, hence the cast.
        if (std::tolower(static_cast<unsigned char>(text[i])) != *word) return false;
    }
    return i == to && *word == '\0';
}

// inf, infinity or nan in any case with one optional sign; nan may carry "(...)".
bool parseSpecialReal(const std::string& text, double& value) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (equalsIgnoreCase(text, i, text.size(), "inf") || equalsIgnoreCase(text, i, text.size(), "infinity")) {
        value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    std::size_t end = text.size();
    if (text.size() >= i + 3 && text.back() == ')') {
        const std::size_t open = text.find('(', i);
        // The parenthesis must stand right after three characters, which are then the only ones
        // compared: "-nan(12)" has i = 1 and open = 4, leaving "nan". What stands between the
        // parentheses is not examined.
        if (open == i + 3) end = open;
    }
    if (!equalsIgnoreCase(text, i, end, "nan")) return false;
    value = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    return true;
}

// Standard stream extraction without skipping blanks; the whole text must be used.
bool parseRealText(const std::string& text, double& value, std::string& why) {
    // Stream extraction does not read infinities or NaN, so these words are tried first.
    if (parseSpecialReal(text, value)) return true;
    if (text.empty()) {
        why = "empty text";
        return false;
    }
    const char last = text.back();
    // Stops texts such as "1e" or "2e+" here, so the result does not depend on how the library's
    // extraction treats an exponent without digits.
    if (last == 'e' || last == 'E' || last == '+' || last == '-') {
        why = "incomplete number";
        return false;
    }
    std::istringstream in(text);
    // The classic locale fixes the decimal point as '.' and allows no digit grouping, whatever the
    // global locale is.
    in.imbue(std::locale::classic());
    double parsed = 0;
    in >> std::noskipws >> parsed;
    if (in.fail()) {
        why = "not a number, or out of the range of a double";
        return false;
    }
    // Extraction stops at the first character it cannot use: for "1.5 " the blank is still there
    // and the text is refused.
    if (in.peek() != std::char_traits<char>::eof()) {
        why = "unexpected characters after the number";
        return false;
    }
    value = parsed;
    return true;
}

// A pair read as standard hexadecimal extraction reads it: the low 8 bits of the number, or 0
// when no number can be read.
uint8_t hexPairByte(char high, char low) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int h = digit(high);
    const int l = digit(low);
    // Two proper digits are combined directly: "1f" gives 1 * 16 + 15 = 31. Other pairs go through
    // the stream, where " 7" and "7g" both give 7, "zz" gives 0, and "-1" wraps to the largest
    // unsigned long, whose low byte is 255.
    if (h >= 0 && l >= 0) return static_cast<uint8_t>(h * 16 + l);
    std::istringstream in(std::string{high, low});
    in.imbue(std::locale::classic());
    unsigned long value = 0;
    in >> std::hex >> value;
    return in.fail() ? 0 : static_cast<uint8_t>(value & 0xFF);
}

// The digits argument counts significant digits, not decimals. With the 17 used at most here,
// sign, point and exponent still fit well inside the buffer.
std::string formatReal(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*g", digits, value);
    return text;
}

}  // namespace

// Writes value only on success and why only on failure. parseQueryId in the factory uses it too
// and then applies its own narrower range.
bool parseIntegerText(const std::string& text, int64_t& value, std::string& why) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // Catches the empty text and a lone sign, which the loop below would accept as 0.
    if (i == text.size()) {
        why = "not a decimal integer";
        return false;
    }
    // The magnitude may reach 2^63 for the most negative number.
    const uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            why = "not a decimal integer";
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying, so magnitude cannot overflow. With magnitude
        // 922337203685477580 and the positive limit, digit 7 gives a bound of 922337203685477580
        // and passes, while digit 8 gives one less and is refused.
        if (magnitude > (limit - digit) / 10) {
            why = "out of the range of a 64-bit integer";
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    // Negation is done unsigned because 2^63 has no positive int64_t counterpart; 0 - 2^63 stays
    // 2^63 modulo 2^64 and converts to the smallest value.
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// Also serves as the test for an integer type: any other type returns false and leaves min and max
// as they were.
bool integerRange(parameter_type_t type, int64_t& min, int64_t& max) {
    switch (type) {
        case pt_uint8: min = 0; max = 255; return true;
        case pt_uint16: min = 0; max = 65535; return true;
        case pt_uint32: min = 0; max = 4294967295ll; return true;
        case pt_int8: min = -128; max = 127; return true;
        case pt_int16: min = -32768; max = 32767; return true;
        case pt_int32: min = -2147483648ll; max = 2147483647; return true;
        default: return false;
    }
}

bool ParameterInstanceSimple::parse(const std::string& text) {
    std::string why;
    int64_t min = 0;
    int64_t max = 0;
    if (integerRange(model_->type(), min, max)) {
        int64_t value = 0;
        if (parseIntegerText(text, value, why)) {
            // The text is read as 64 bits first, so "300" for a uint8 is a valid integer that is
            // refused here before it is stored in the narrower type.
            if (value >= min && value <= max) {
                storeInteger(value);
                return true;
            }
            why = "out of the range of " + parameterTypeToString(model_->type());
        }
    } else {
        double value = 0;
        if (parseRealText(text, value, why)) {
            storeReal(value);
            return true;
        }
    }
    TLOG_WARN << "Could not parse value " << text << " for parameter " << name() << ": " << why;
    return false;
}

std::string ParameterInstanceSimple::toString() const {
    switch (model_->type()) {
        // to_string takes the 8-bit members as int, so they appear as numbers and not as
        // characters.
        case pt_uint8: return std::to_string(value_.u8);
        case pt_uint16: return std::to_string(value_.u16);
        case pt_uint32: return std::to_string(value_.u32);
        case pt_int8: return std::to_string(value_.i8);
        case pt_int16: return std::to_string(value_.i16);
        case pt_int32: return std::to_string(value_.i32);
        // 9 significant digits for a float and 17 for a double are enough to get the same value
        // back when the text is read again.
        case pt_float: return formatReal(value_.f, 9);
        case pt_double: return formatReal(value_.d, 17);
        default: return std::string();
    }
}

bool ParameterInstanceRaw::parse(const std::string& text) {
    if (model_->representation() != pr_hex) {
        if (text.size() > kMaxRawLength) return false;
        bytes_.assign(text.begin(), text.end());
        return true;
    }
    // The even length also keeps text[i + 1] below inside the text. Each byte takes two
    // characters, hence the doubled limit. An empty text passes and gives an empty value.
    if (text.size() % 2 != 0 || text.size() > 2 * kMaxRawLength) return false;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // A pair that is not hexadecimal does not fail the parse: "12zz" becomes the bytes 0x12 and
    // 0x00.
    for (std::size_t i = 0; i < text.size(); i += 2) bytes.push_back(hexPairByte(text[i], text[i + 1]));
    bytes_.swap(bytes);
    return true;
}

std::string ParameterInstanceRaw::toString() const {
    if (model_->representation() != pr_hex) return std::string(bytes_.begin(), bytes_.end());
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes_.size() * 2);
    for (uint8_t b : bytes_) {
        // High half first, always two digits per byte: 0x0a becomes "0a", which parse() reads back
        // as the same byte.
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

// A list cannot be set from a single text, so every text is refused, although toString() below
// does give one, as JSON.
bool ParameterInstanceList::parse(const std::string&) { return false; }

std::string ParameterInstanceList::toString() const { return writeJson(toJSON()); }

}  // namespace telvo
