// JSON input of request values and the JSON form of every value.

#include <cmath>

#include <json/json.h>

#include "app/client/impl/utelvo/parameter_forms.h"
#include "app/client/impl/utelvo/parameter_instance.h"
#include "base/event.h"
#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

// The number is the JSON library's own type enumeration, so an array shows up as 6 and a string as
// 4.
std::string typeNumber(const Json::Value& value) { return std::to_string(static_cast<int>(value.type())); }

// A value on one line, for messages that name it.
std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Returns false in every case, so a caller can report and leave in one statement. All failures
// raised here share one code, and the message tells them apart.
bool fail(int& errorCode, std::string& errorMessage, const std::string& message) {
    errorCode = Event::QUERY_JSON_PARSE_ERROR;
    errorMessage = message;
    return false;
}

// Reals are truncated toward zero and booleans are 0 and 1, as the conversions of the JSON library
// do; unlike those, a number outside the target's range is reported here instead of being wrapped
// or thrown at the caller.
bool jsonInteger(const Json::Value& value, int64_t min, int64_t max, int64_t& out) {
    // A boolean still passes the range check at the end, like any other number.
    if (value.isBool()) {
        out = value.asBool() ? 1 : 0;
    } else if (value.type() == Json::intValue) {
        out = value.asInt64();
    } else if (value.type() == Json::uintValue) {
        const Json::UInt64 u = value.asUInt64();
        // Compared as unsigned before the conversion, since a number above 2^63 - 1 would turn
        // negative in int64_t. The cast of max relies on max not being negative.
        if (u > static_cast<Json::UInt64>(max)) return false;
        out = static_cast<int64_t>(u);
    } else {
        // Truncation comes before the range check, so for an 8-bit unsigned target 255.9 becomes
        // 255 and -0.5 becomes 0, while 256.0 is refused. The negated condition also rejects NaN,
        // for which every comparison is false.
        const double t = std::trunc(value.asDouble());
        if (!(t >= static_cast<double>(min) && t <= static_cast<double>(max))) return false;
        out = static_cast<int64_t>(t);
    }
    return out >= min && out <= max;
}

}  // namespace

std::string writeJson(const Json::Value& value) {
    const Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

// Walks the bytes once, taking the expected sequence length from the lead byte and then checking
// the whole sequence. Valid sequences are copied unchanged, and an invalid lead byte is converted
// alone.
std::string jsonSafeString(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t length = 0;
        uint32_t min = 0;
        // Bytes that cannot start a sequence match no branch and keep length 0: lone continuation
        // bytes, 0xC0 and 0xC1, and everything above 0xF4.
        if (c < 0x80) {
            length = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            min = 0x10000;
        }
        // A sequence cut off by the end of the string is invalid, and this test also keeps the
        // loop below from reading past the end.
        bool valid = length != 0 && i + length <= n;
        if (valid && length > 1) {
            // The shift strips the length marker from the lead byte: for three bytes the mask is
            // 0xFF >> 4 = 0x0F, which leaves its four payload bits.
            uint32_t cp = c & (0xFF >> (length + 1));
            for (std::size_t k = 1; k < length && valid; ++k) {
                valid = (p[i + k] & 0xC0) == 0x80;
                cp = (cp << 6) | (p[i + k] & 0x3F);
            }
            // Rejects overlong forms, surrogates and numbers beyond Unicode. For example, E0 80 80
            // gives 0, below the minimum 0x800, and ED A0 80 gives the surrogate 0xD800.
            valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (valid) {
            out.append(bytes, i, length);
            i += length;
        } else {
            // Writes the byte's number as a two-byte UTF-8 character, so 0xE9 becomes C3 A9. Only
            // this one byte is consumed; those after it are examined afresh and may start a valid
            // sequence.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
            ++i;
        }
    }
    return out;
}

Json::Value ParameterInstanceSimple::toJSON() const {
    switch (model_->type()) {
        case pt_uint8: return Json::Value(static_cast<Json::Int>(value_.u8));
        case pt_uint16: return Json::Value(static_cast<Json::Int>(value_.u16));
        // Needs the unsigned JSON type, as values from 2^31 up do not fit a signed 32-bit integer.
        case pt_uint32: return Json::Value(static_cast<Json::UInt>(value_.u32));
        case pt_int8: return Json::Value(static_cast<Json::Int>(value_.i8));
        case pt_int16: return Json::Value(static_cast<Json::Int>(value_.i16));
        case pt_int32: return Json::Value(static_cast<Json::Int>(value_.i32));
        // Widening is exact but shows the float's rounding: 0.1 stored as a float is rendered as
        // roughly 0.100000001.
        case pt_float: return Json::Value(static_cast<double>(value_.f));
        case pt_double: return Json::Value(value_.d);
        default: return Json::Value();
    }
}

bool ParameterInstanceSimple::parse(const Json::Value& value, int& errorCode, std::string& errorMessage) {
    // Strings take the same route as URL text, so "12" is accepted for a numeric parameter under
    // the rules of the text form.
    if (value.isString()) {
        const std::string text = value.asString();
        if (parse(text)) return true;
        return fail(errorCode, errorMessage,
                    "Could not parse value '" + text + "' for parameter " + name() + " as type " +
                        parameterTypeToString(model_->type()));
    }
    // Null, arrays and objects end here; past this point the value is a number or a boolean.
    if (!value.isNumeric() && !value.isBool()) {
        return fail(errorCode, errorMessage, "Could not parse " + value.toStyledString() + " as a simpletype");
    }
    int64_t min = 0;
    int64_t max = 0;
    // A type without an integer range is treated as a real, which takes the number without any
    // range check.
    if (!integerRange(model_->type(), min, max)) {
        storeReal(value.isBool() ? (value.asBool() ? 1.0 : 0.0) : value.asDouble());
        return true;
    }
    int64_t number = 0;
    if (!jsonInteger(value, min, max, number)) {
        return fail(errorCode, errorMessage,
                    "The value " + compact(value) + " of parameter " + name() + " is out of the range of type " +
                        parameterTypeToString(model_->type()));
    }
    // The range of the type has been checked above, so narrowing loses nothing.
    storeInteger(number);
    return true;
}

// The text form may hold arbitrary bytes, which have to be made valid UTF-8 before they go into a
// JSON string.
Json::Value ParameterInstanceRaw::toJSON() const { return Json::Value(jsonSafeString(toString())); }

bool ParameterInstanceRaw::parse(const Json::Value& value, int& errorCode, std::string& errorMessage) {
    if (!value.isString()) {
        return fail(errorCode, errorMessage, "Expected a string type value bot got the value " + value.toStyledString());
    }
    const std::string text = value.asString();
    if (parse(text)) return true;
    return fail(errorCode, errorMessage,
                "Could not parse value '" + text + "' for parameter " + name() + " as type " +
                    parameterTypeToString(model_->type()) + (model_->representation() == pr_hex ? " (hex)" : ""));
}

Json::Value ParameterInstanceList::toJSON() const {
    Json::Value array(Json::arrayValue);
    for (const auto& record : records_) array.append(record->toJSON());
    return array;
}

bool ParameterInstanceList::parse(const Json::Value& value, int& errorCode, std::string& errorMessage) {
    if (!value.isArray()) {
        return fail(errorCode, errorMessage,
                    "Expected a json value of array type but got the following value " +
                        (value.isString() ? value.asString() : value.toStyledString()));
    }
    // Refused here, where the caller can still be told, rather than when the request is encoded.
    if (value.size() > kMaxListRecords) {
        return fail(errorCode, errorMessage,
                    "List parameter " + name() + " holds " + std::to_string(value.size()) + " records, more than the " +
                        std::to_string(kMaxListRecords) + " that can be sent");
    }
    // Records are appended to those already held, and the ones parsed before a failure stay. An
    // empty array succeeds and adds nothing.
    for (const Json::Value& element : value) {
        auto record = std::make_shared<ParameterInstanceContainer>(model_->elements().get());
        if (!record->parse(element, errorCode, errorMessage)) return false;
        records_.push_back(std::move(record));
    }
    return true;
}

Json::Value ParameterInstanceContainer::toJSON() const {
    Json::Value object(Json::objectValue);
    for (const auto& value : values_) object[jsonSafeString(value->name())] = value->toJSON();
    return object;
}

bool ParameterInstanceContainer::parse(const Json::Value& value, int& errorCode, std::string& errorMessage) {
    for (const auto& parameter : container_->parameters()) {
        // Tested once per parameter, so a container without parameters accepts a value of any
        // type.
        if (!value.isObject()) {
            return fail(errorCode, errorMessage,
                        "Expected an object parameter but the parameter has type " + typeNumber(value));
        }
        const std::string& name = parameter->name();
        // Looks the member up without creating it. Members that no parameter names are never
        // looked at, so extra input is ignored, whereas an absent or null member is an error.
        const Json::Value* member = value.find(name.data(), name.data() + name.size());
        if (member == nullptr || member->isNull()) {
            TLOG_ERROR << "missing parameter in json input";
            return fail(errorCode, errorMessage, "missing parameter " + name + " in json input");
        }
        std::shared_ptr<ParameterInstance> instance = ParameterInstance::create(parameter);
        if (!instance->parse(*member, errorCode, errorMessage)) {
            TLOG_ERROR << "failed to parse parameter";
            return false;
        }
        // Values end up in the order of the model, whatever the order in the JSON text; the binary
        // format depends on this.
        values_.push_back(std::move(instance));
    }
    return true;
}

bool QueryInstance::parse(const Json::Value& document, int& errorCode, std::string& errorMessage) {
    static const std::string key = "request";
    // The type is tested first because find may only be called on an object or null.
    const Json::Value* request = document.isObject() ? document.find(key.data(), key.data() + key.size()) : nullptr;
    if (request == nullptr || request->isNull()) {
        return fail(errorCode, errorMessage, "Could not find the key 'request' in the json request");
    }
    // Needed in addition to the check in the container, which does not run for a query without
    // request parameters.
    if (!request->isObject()) {
        return fail(errorCode, errorMessage,
                    "Expected \"request\": <json object> but got a value of type: " + typeNumber(*request));
    }
    if (!request_.parse(*request, errorCode, errorMessage)) {
        TLOG_ERROR << "failed to parse json request object";
        return false;
    }
    return true;
}

// Before a reply has been decoded, "response" is an empty object rather than absent.
std::string QueryInstance::toJSON() const {
    Json::Value document(Json::objectValue);
    document["request"] = request_.toJSON();
    document["response"] = response_.toJSON();
    return writeJson(document);
}

}  // namespace telvo
