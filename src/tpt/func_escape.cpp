/*
 * Escapes text for HTML and for URLs. Each function first checks its arguments with allScalars(),
 * then builds the whole result in a string and writes it once, so an error leaves the stream
 * untouched. A return of true means error; an empty argument list is none and writes nothing.
 */
#include <string>

#include "tpt/funcs.h"

namespace TPT {

// Both functions escape the texts of all their arguments, one after the other. Anything but a
// text is an error and writes nothing.

namespace {

bool allScalars(const Object& args) {
    for (const auto& a : args.array()) {
        if (!a || !a->isscalar()) return false;
    }
    return true;
}

}  // namespace

bool func_html(std::ostream& os, Object& args) {
    if (!allScalars(args)) return true;
    std::string out;
    for (const auto& a : args.array()) {
        // One pass over the input: an ampersand that belongs to an inserted entity is not escaped
        // again.
        for (char c : a->scalar()) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&#39;"; break;
                default: out += c;
            }
        }
    }
    os << out;
    return false;
}

bool func_urlencode(std::ostream& os, Object& args) {
    if (!allScalars(args)) return true;
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const auto& a : args.array()) {
        // Unsigned, so that bytes above 127 give table indexes from 0 to 15 below.
        for (unsigned char c : a->scalar()) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                // High half first: a space is 32, giving 2 and 0, hence "%20". A multi-byte UTF-8
                // character becomes one such group per byte.
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    }
    os << out;
    return false;
}

}  // namespace TPT
