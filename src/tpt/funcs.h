#pragma once

// Built-in template functions and the number conversions shared with the expressions.

#include <cstdint>
#include <ostream>
#include <string>

#include "tpt/object.h"

namespace TPT {

class Symbols;

// Writes its output to the stream; true reports an error.
typedef bool (*ParserFunc)(std::ostream& os, Object& args);

bool func_sum(std::ostream& os, Object& args);
bool func_avg(std::ostream& os, Object& args);
bool func_length(std::ostream& os, Object& args);
bool func_substr(std::ostream& os, Object& args);
bool func_uc(std::ostream& os, Object& args);
bool func_lc(std::ostream& os, Object& args);
bool func_concat(std::ostream& os, Object& args);
bool func_lpad(std::ostream& os, Object& args);
bool func_rpad(std::ostream& os, Object& args);
bool func_repeat(std::ostream& os, Object& args);
// Escaping of outside text: for HTML text and attribute values, and for one URL component.
bool func_html(std::ostream& os, Object& args);
bool func_urlencode(std::ostream& os, Object& args);

// Decimal text to signed 64-bit, without validation: every byte after an optional leading '-'
// counts as (byte - '0'), wrapping in two's complement.
int64_t str2num(const char* text);
void num2str(int64_t value, std::string& text);
// The leading decimal number as atoi reads it (blanks, one sign, digits), saturated to int.
int toint(const std::string& text);
std::string num2str(int64_t value);

// Renders a template text (with a copy of the table, or only the built-in symbols when null);
// errors are dropped.
std::string eval(const std::string& text, const Symbols* symbols);

// The most bytes lpad, rpad and repeat produce in one call; larger requests are refused.
constexpr std::size_t kMaxFunctionOutput = 16u << 20;

}  // namespace TPT
