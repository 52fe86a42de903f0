/*
 * String functions of the template language: length, substring, case, padding and repetition. Each
 * checks the number and kind of its arguments, reads numbers through toint(), writes to the stream
 * and returns true on error. mapcase() and pad() hold the work shared by the paired functions.
 */
#include <climits>
#include <string>

#include "tpt/funcs.h"

namespace TPT {

// Reads leading digits and ignores what follows: "12px" gives 12, and a text without leading
// digits gives 0.
int toint(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Capping after each digit keeps v far from the limit of long long, however long the text.
        // The cap is one above INT_MAX so that its negation is exactly INT_MIN.
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) v = -v;
    // Only positive values can still be too large here: "99999999999" ends as 2147483647.
    if (v > INT_MAX) v = INT_MAX;
    return static_cast<int>(v);
}

namespace {

// The index is not checked, so callers have to test count() first.
const Object& arg(const Object& args, std::size_t i) { return *args.array()[i]; }
std::size_t count(const Object& args) { return args.array().size(); }

// Case mapping of the C locale's ASCII letters only.
bool mapcase(std::ostream& os, Object& args, bool upper) {
    if (count(args) == 0 || !arg(args, 0).isscalar()) return true;
    std::string text = arg(args, 0).scalar();
    for (char& c : text) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    os << text;
    // Surplus arguments are reported as an error, but the first one has been converted and written
    // by then.
    return count(args) > 1;
}

bool pad(std::ostream& os, Object& args, bool left) {
    if (count(args) != 2 || !arg(args, 0).isscalar() || !arg(args, 1).isscalar()) return true;
    const std::string& text = arg(args, 0).scalar();
    int width = toint(arg(args, 1).scalar());
    // A negative width would read as billions of pad characters; refuse it and huge widths.
    if (width < 0 || static_cast<std::size_t>(width) > kMaxFunctionOutput) return true;
    std::size_t w = static_cast<std::size_t>(width);
    // Text that already fills the width is written whole, never cut.
    if (text.size() >= w) {
        os << text;
        return false;
    }
    // "abc" with width 5 gets 2 spaces. The test above keeps this subtraction from wrapping below
    // zero.
    std::string spaces(w - text.size(), ' ');
    if (left)
        os << spaces << text;
    else
        os << text << spaces;
    return false;
}

}  // namespace

bool func_length(std::ostream& os, Object& args) {
    if (count(args) == 1 && arg(args, 0).isscalar()) {
        // Counts bytes, so a UTF-8 character outside ASCII counts more than once.
        os << arg(args, 0).scalar().size();
        return false;
    }
    // An error still writes a number, unlike in the other functions here.
    os << "0";
    return true;
}

bool func_substr(std::ostream& os, Object& args) {
    if (count(args) < 2) return true;
    if (!arg(args, 1).isscalar()) return true;
    unsigned int start = static_cast<unsigned int>(toint(arg(args, 1).scalar()));
    // Stands for "to the end" when no length is given, as substr limits the count to what is left.
    unsigned int n = UINT_MAX;
    if (count(args) >= 3) {
        if (!arg(args, 2).isscalar()) return true;
        n = static_cast<unsigned int>(toint(arg(args, 2).scalar()));
    }
    if (!arg(args, 0).isscalar()) return true;
    os << arg(args, 0).scalar().substr(start, n);
    return count(args) > 3;
}

bool func_uc(std::ostream& os, Object& args) { return mapcase(os, args, true); }

bool func_lc(std::ostream& os, Object& args) { return mapcase(os, args, false); }

bool func_lpad(std::ostream& os, Object& args) { return pad(os, args, true); }

bool func_rpad(std::ostream& os, Object& args) { return pad(os, args, false); }

bool func_repeat(std::ostream& os, Object& args) {
    if (count(args) != 2 || !arg(args, 0).isscalar() || !arg(args, 1).isscalar()) return true;
    const std::string& text = arg(args, 0).scalar();
    int times = toint(arg(args, 1).scalar());
    // Also keeps an empty text away from the division below. A count of zero or less is no error
    // and writes nothing.
    if (times <= 0 || text.empty()) return false;
    // Refuse counts whose output would exhaust memory.
    if (static_cast<std::size_t>(times) > kMaxFunctionOutput / text.size()) return true;
    // Stops early once the stream has failed.
    for (int i = 0; i < times && os; ++i) os << text;
    return false;
}

}  // namespace TPT
