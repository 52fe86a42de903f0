#pragma once

// Helpers shared by the text, JSON and binary forms of parameter values. Internal to this folder.

#include <cstdint>
#include <string>

#include "app/client/impl/utelvo/query_model.h"

namespace Json {
class Value;
}

namespace telvo {

// The inclusive range of an integer type; false for the other types.
bool integerRange(parameter_type_t type, int64_t& min, int64_t& max);

// An optional sign and one or more decimal digits, nothing else; the number must fit a signed
// 64-bit integer. `why` describes a failure.
bool parseIntegerText(const std::string& text, int64_t& value, std::string& why);

// The document layout of every JSON text this folder writes: tabs, " : ", no final line feed.
std::string writeJson(const Json::Value& value);

// A byte string as a JSON string value: valid UTF-8 stays as it is; every byte outside a valid
// sequence becomes the character of the same number, so the writer escapes it as \u00XX instead
// of mangling the text around it.
std::string jsonSafeString(const std::string& bytes);

}  // namespace telvo
