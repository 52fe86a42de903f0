#pragma once

// Small byte-string chores. Every comparison is byte-wise and case-sensitive; no character
// encoding is interpreted. Nothing here keeps state or logs.

#include <cstddef>
#include <string>
#include <vector>

namespace telvo {

// True when text is strictly longer than suffix and ends with it.
bool endsWith(const std::string& text, const std::string& suffix);

// Removes every byte of `set` from both ends.
std::string strip(const std::string& text, const std::string& set);

// Replaces every occurrence, left to right; inserted text is not searched again. False when
// nothing was replaced, and for an empty search text.
bool replace(std::string& text, const std::string& search, const std::string& replacement);

// Only the ASCII letters change.
std::string to_uppercase(const std::string& text);
std::string to_lowercase(const std::string& text);

// Splits at every separator byte (the set ends at its first NUL) and appends the non-empty
// pieces to tokens. `count` is accepted for callers that pass one; it caps nothing.
void tokenize(const std::string& text, const std::string& separators,
              std::vector<std::string>& tokens, unsigned int count = 0);

// The extension of the last path element, without its dot ("" for "dir/", "..", "name.").
std::string extractExtension(const std::string& path);

// Outside text as a log line may show it: control bytes (below 0x20, and 0x7F) become "\xHH" and a
// backslash becomes two, so the text can neither break the line nor fake an escape.
std::string printable(const std::string& text);

// A bounded excerpt of outside text for a log line: printable() of its first `max` bytes and,
// when it was longer, "... (N bytes)" with its whole length.
std::string printableExcerpt(const std::string& text, std::size_t max = 200);

// A path as log lines show it: printable(), in double quotes, with '"' and '&' each preceded by '&'.
std::string quotedPath(const std::string& path);

// Points just after the last '/' or '\' of path (into the argument; nothing is copied).
const char* nameOnly(const char* path);

// Names the calling thread for debuggers. The system keeps at most 15 bytes of it.
void setThreadName(const std::string& name, const char* file, int line);

// A decimal int: an optional '+' or '-', then digits only, within the range of int. `value` is
// written only on success; `problem` (may be null) says why not otherwise.
bool parseDecimalInt(const std::string& text, int& value, const char** problem = nullptr);

}  // namespace telvo
