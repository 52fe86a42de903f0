#pragma once

#include <string>

namespace telvo {

// Text that is placed into HTML text or a quoted attribute value: & < > " ' become references.
std::string htmlEscape(const std::string& in);

// Text as a JSON string literal, quotes included, that stays inert wherever a browser puts it:
// besides what JSON requires, < > & and the two script line separators (U+2028, U+2029) are
// written as \u escapes, as are all control characters. The JSON value stays the text.
std::string jsonStringLiteral(const std::string& text);

}  // namespace telvo
