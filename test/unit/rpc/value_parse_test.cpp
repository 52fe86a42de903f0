// Values from URL text and from JSON: what each type accepts, and the codes and messages of the
// JSON failures.

#include "rpc_test_util.h"
#include "support/log_capture.h"
#include "unit/util/case_name.h"

namespace telvo {
namespace {

using test::makeQuery;
using test::param;

// One text and what becomes of it: parameter is the XML of the request parameter, text is the
// value as it stands in the URL. For a refused text, value is not looked at, because the test then
// compares with the state before the parse.
struct TextCase {
    const char* name;
    std::string parameter;
    std::string text;
    bool ok;
    std::string value;  // toString after a successful parse
};

// Carries no state of its own; it ties the TextCase table to the test body.
class TextValues : public ::testing::TestWithParam<TextCase> {};

// Checks the result and the state together. An accepted text is judged by its printed form, which
// shows normalisation: 0255 comes back as 255, .5 as 0.5 and 1e3 as 1000.
TEST_P(TextValues, ParseByTheRulesOfTheType) {
    auto model = makeQuery(GetParam().parameter, "");
    auto value = ParameterInstance::create(model->request().parameters()[0]);
    // Taken before the parse because a refused text must leave the value as it was. For u8 with
    // 256, both printouts have to be the same.
    const std::string before = value->toString();
    EXPECT_EQ(value->parse(GetParam().text), GetParam().ok);
    EXPECT_EQ(value->toString(), GetParam().ok ? GetParam().value : before);
}

// The parameters built here share the name a, which the expected JSON and the error messages
// further down rely on.
const std::string u8 = param("a", "uint8");
const std::string i8 = param("a", "int8");
const std::string u32 = param("a", "uint32");
const std::string i32 = param("a", "int32");
const std::string f32 = param("a", "float");
const std::string f64 = param("a", "double");
const std::string rawPlain = param("a", "raw");
// In this representation two digits stand for one byte. 0aFF is accepted and printed back in lower
// case as 0aff.
const std::string rawHex = param("a", "raw", " representation=\"hex\"");

// Integers may have one sign and leading zeros but no spaces, and 99999999999999999999 must fail
// although it does not even fit 64 bits. 1e39 is too large for a float yet fits a double, so it
// becomes inf, while 1e309 exceeds the double too and is refused. Nine digits are printed for a
// float and seventeen for a double, hence the two forms of 0.1. Raw values end at 65535 bytes:
// 131070 hex digits are just that, 131072 are one byte more. A list takes no text and stays [].
INSTANTIATE_TEST_SUITE_P(
    UrlText, TextValues,
    ::testing::Values(
        TextCase{"u8_max", u8, "255", true, "255"}, TextCase{"u8_plus", u8, "+255", true, "255"},
        TextCase{"u8_leading_zero", u8, "0255", true, "255"}, TextCase{"u8_minus_zero", u8, "-0", true, "0"},
        TextCase{"u8_over", u8, "256", false, ""}, TextCase{"u8_negative", u8, "-1", false, ""},
        TextCase{"u8_decimal_point", u8, "1.0", false, ""}, TextCase{"u8_hex", u8, "0x10", false, ""},
        TextCase{"u8_leading_space", u8, " 1", false, ""}, TextCase{"u8_trailing_space", u8, "1 ", false, ""},
        TextCase{"u8_empty", u8, "", false, ""}, TextCase{"u8_sign_only", u8, "+", false, ""},
        TextCase{"u8_two_signs", u8, "+-1", false, ""},
        TextCase{"i8_min", i8, "-128", true, "-128"}, TextCase{"i8_below", i8, "-129", false, ""},
        TextCase{"u16_max", param("a", "uint16"), "65535", true, "65535"},
        TextCase{"i16_min", param("a", "int16"), "-32768", true, "-32768"},
        TextCase{"i16_beyond_int64", param("a", "int16"), "99999999999999999999", false, ""},
        TextCase{"u32_max", u32, "4294967295", true, "4294967295"}, TextCase{"u32_over", u32, "4294967296", false, ""},
        TextCase{"i32_min", i32, "-2147483648", true, "-2147483648"}, TextCase{"i32_over", i32, "2147483648", false, ""},
        TextCase{"i32_int64_min", i32, "-9223372036854775808", false, ""},
        TextCase{"float_fraction", f32, "1.5", true, "1.5"}, TextCase{"float_negative", f32, "-2", true, "-2"},
        TextCase{"float_no_leading_digit", f32, ".5", true, "0.5"}, TextCase{"float_exponent", f32, "1e3", true, "1000"},
        TextCase{"float_tenth", f32, "0.1", true, "0.100000001"},
        TextCase{"float_inf", f32, "INF", true, "inf"}, TextCase{"float_minus_infinity", f32, "-Infinity", true, "-inf"},
        TextCase{"float_nan_payload", f32, "nan(abc)", true, "nan"}, TextCase{"float_minus_nan", f32, "-NaN", true, "-nan"},
        TextCase{"float_beyond_float", f32, "1e39", true, "inf"},
        TextCase{"float_open_exponent", f32, "1.5e", false, ""}, TextCase{"float_open_sign", f32, "1e+", false, ""},
        TextCase{"float_trailing_text", f32, "1.5x", false, ""}, TextCase{"float_hex", f32, "0x10", false, ""},
        TextCase{"float_space", f32, " 1", false, ""}, TextCase{"float_empty", f32, "", false, ""},
        TextCase{"float_nan_junk", f32, "nanx", false, ""}, TextCase{"float_in", f32, "in", false, ""},
        TextCase{"double_tenth", f64, "0.1", true, "0.10000000000000001"},
        TextCase{"double_beyond_range", f64, "1e309", false, ""},
        TextCase{"raw_plain", rawPlain, "abc", true, "abc"}, TextCase{"raw_plain_empty", rawPlain, "", true, ""},
        TextCase{"raw_plain_longest", rawPlain, std::string(65535, 'x'), true, std::string(65535, 'x')},
        TextCase{"raw_plain_too_long", rawPlain, std::string(65536, 'x'), false, ""},
        TextCase{"raw_hex", rawHex, "0aFF", true, "0aff"}, TextCase{"raw_hex_odd", rawHex, "abc", false, ""},
        TextCase{"raw_hex_not_digits", rawHex, "zz", true, "00"}, TextCase{"raw_hex_half_digit", rawHex, "f.", true, "0f"},
        TextCase{"raw_hex_empty", rawHex, "", true, ""},
        TextCase{"raw_hex_longest", rawHex, std::string(131070, 'a'), true, std::string(131070, 'a')},
        TextCase{"raw_hex_too_long", rawHex, std::string(131072, 'a'), false, ""},
        TextCase{"list", "<list name=\"a\">" + u8 + "</list>", "x", false, "[]"}),
    test::caseName<TextCase>);

// The parameterised tests register as UrlText/TextValues, so this plain test forms a separate
// suite named TextValues.
TEST(TextValues, RejectionIsLoggedWithTheParameter) {
    // Has to exist before the parse, or the log line would be written with nobody listening.
    test::ScopedCapture capture;
    auto model = makeQuery(u8, "");
    auto value = ParameterInstance::create(model->request().parameters()[0]);
    EXPECT_FALSE(value->parse("256"));
    // The expected text stops after the colon, which leaves the wording of the reason free to
    // change.
    EXPECT_TRUE(capture->contains("Could not parse value 256 for parameter a: "));
}

// One JSON document and its outcome. The code decides how result is read: with 0 it is the JSON
// written back from the request values, otherwise it is the exact error message.
struct JsonCase {
    const char* name;
    std::string request;  // request parameter elements
    std::string document;
    int code;             // 0: success
    std::string result;   // the request values as compact JSON, or the message
};

class JsonValues : public ::testing::TestWithParam<JsonCase> {};

// Writes JSON on one line so that results can be compared as plain strings. The empty indentation
// matters: the default breaks lines and indents with tabs, as seen in the values quoted by the
// error messages. Infinity is written as 1e+9999, which is what float_beyond_float expects, and a
// whole double keeps its fraction, so 2 becomes 2.0.
std::string compactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Parses a document into a new query and writes the values back. The round trip makes conversions
// visible: for uint8, 1.9 is cut to 1, -0.5 becomes 0, true becomes 1 and the string "12" becomes
// the number 12.
TEST_P(JsonValues, Parse) {
    auto model = makeQuery(GetParam().request, "");
    QueryInstance query(model);
    // Starts at the success value, so a failure that did not set a code would be noticed in the
    // comparison below.
    int code = 0;
    std::string message;
    const bool ok = query.parse(test::parseJsonText(GetParam().document), code, message);
    if (GetParam().code == 0) {
        // Stops here when the parse failed, since the values would then mean nothing, and shows
        // the parser's message as the reason.
        ASSERT_TRUE(ok) << message;
        EXPECT_EQ(compactJson(query.request().toJSON()), GetParam().result);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(code, GetParam().code);
        EXPECT_EQ(message, GetParam().result);
    }
}

// The member is named x and the list l, so an error message tells which level failed: -3 inside a
// record is reported for x. Records of this list must be objects because x is looked up in them.
const std::string list = "<list name=\"l\">" + param("x", "uint8") + "</list>";

// Range failures quote the number as it was sent. 18446744073709551615 must appear in full: read
// as a signed 64-bit number it would be -1, which an int32 can hold. A string takes the text route
// and therefore has another message, even for the same 300. A null counts as absent, both for a
// parameter and for the request itself. The type numbers in messages are those of JsonCpp: 1
// integer, 4 string, 6 array. Quoted values that end in a line break were formatted by the JSON
// writer.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonValues,
    ::testing::Values(
        JsonCase{"u8", u8, R"({"request":{"a":255}})", 0, R"({"a":255})"},
        JsonCase{"u8_real_truncated", u8, R"({"request":{"a":1.9}})", 0, R"({"a":1})"},
        JsonCase{"u8_small_negative_real", u8, R"({"request":{"a":-0.5}})", 0, R"({"a":0})"},
        JsonCase{"u8_true", u8, R"({"request":{"a":true}})", 0, R"({"a":1})"},
        JsonCase{"u8_string", u8, R"({"request":{"a":"12"}})", 0, R"({"a":12})"},
        JsonCase{"i8_negative", i8, R"({"request":{"a":-1}})", 0, R"({"a":-1})"},
        JsonCase{"i32_min", i32, R"({"request":{"a":-2147483648}})", 0, R"({"a":-2147483648})"},
        JsonCase{"u32_max", u32, R"({"request":{"a":4294967295}})", 0, R"({"a":4294967295})"},
        JsonCase{"float_beyond_float", f32, R"({"request":{"a":1e39}})", 0, R"({"a":1e+9999})"},
        JsonCase{"double_from_integer", f64, R"({"request":{"a":2}})", 0, R"({"a":2.0})"},
        JsonCase{"double_false", f64, R"({"request":{"a":false}})", 0, R"({"a":0.0})"},
        JsonCase{"extra_members_ignored", u8, R"({"request":{"a":1,"b":2},"response":{}})", 0, R"({"a":1})"},
        // A value that does not fit its type is refused, never wrapped.
        JsonCase{"u8_over", u8, R"({"request":{"a":300}})", 2000063,
                 "The value 300 of parameter a is out of the range of type uint8"},
        JsonCase{"i16_over", param("a", "int16"), R"({"request":{"a":70000}})", 2000063,
                 "The value 70000 of parameter a is out of the range of type int16"},
        JsonCase{"u32_negative", u32, R"({"request":{"a":-1}})", 2000063,
                 "The value -1 of parameter a is out of the range of type uint32"},
        JsonCase{"u32_over", u32, R"({"request":{"a":4294967296}})", 2000063,
                 "The value 4294967296 of parameter a is out of the range of type uint32"},
        JsonCase{"i32_over", i32, R"({"request":{"a":2147483648}})", 2000063,
                 "The value 2147483648 of parameter a is out of the range of type int32"},
        JsonCase{"i32_uint64", i32, R"({"request":{"a":18446744073709551615}})", 2000063,
                 "The value 18446744073709551615 of parameter a is out of the range of type int32"},
        JsonCase{"i32_huge_real", i32, R"({"request":{"a":1e300}})", 2000063,
                 "The value 1.0000000000000001e+300 of parameter a is out of the range of type int32"},
        JsonCase{"u8_string_out_of_range", u8, R"({"request":{"a":"300"}})", 2000063,
                 "Could not parse value '300' for parameter a as type uint8"},
        JsonCase{"u8_null", u8, R"({"request":{"a":null}})", 2000063, "missing parameter a in json input"},
        JsonCase{"u8_absent", u8, R"({"request":{"b":1}})", 2000063, "missing parameter a in json input"},
        JsonCase{"u8_array", u8, R"({"request":{"a":[1]}})", 2000063, "Could not parse [\n\t1\n]\n as a simpletype"},
        JsonCase{"u8_object", u8, R"({"request":{"a":{}}})", 2000063, "Could not parse {}\n as a simpletype"},
        JsonCase{"request_array", u8, R"({"request":[]})", 2000063,
                 "Expected \"request\": <json object> but got a value of type: 6"},
        JsonCase{"request_string", u8, R"({"request":"a"})", 2000063,
                 "Expected \"request\": <json object> but got a value of type: 4"},
        JsonCase{"no_request", u8, R"({})", 2000063, "Could not find the key 'request' in the json request"},
        JsonCase{"null_request", u8, R"({"request":null})", 2000063,
                 "Could not find the key 'request' in the json request"},
        JsonCase{"document_not_object", u8, R"([1])", 2000063, "Could not find the key 'request' in the json request"},
        JsonCase{"no_parameters_any_request", "", R"({"request":{}})", 0, "{}"},
        JsonCase{"raw_plain", rawPlain, R"({"request":{"a":"ok"}})", 0, R"({"a":"ok"})"},
        JsonCase{"raw_hex", rawHex, R"({"request":{"a":"0aFF"}})", 0, R"({"a":"0aff"})"},
        JsonCase{"raw_number", rawPlain, R"({"request":{"a":5}})", 2000063,
                 "Expected a string type value bot got the value 5\n"},
        JsonCase{"raw_hex_odd", rawHex, R"({"request":{"a":"abc"}})", 2000063,
                 "Could not parse value 'abc' for parameter a as type raw (hex)"},
        JsonCase{"list", list, R"({"request":{"l":[{"x":1},{"x":2}]}})", 0, R"({"l":[{"x":1},{"x":2}]})"},
        JsonCase{"list_empty", list, R"({"request":{"l":[]}})", 0, R"({"l":[]})"},
        JsonCase{"list_object", list, R"({"request":{"l":{"x":1}}})", 2000063,
                 "Expected a json value of array type but got the following value {\n\t\"x\" : 1\n}\n"},
        JsonCase{"list_string", list, R"({"request":{"l":"abc"}})", 2000063,
                 "Expected a json value of array type but got the following value abc"},
        JsonCase{"list_record_not_object", list, R"({"request":{"l":[1]}})", 2000063,
                 "Expected an object parameter but the parameter has type 1"},
        JsonCase{"list_record_missing_member", list, R"({"request":{"l":[{"x":1},{}]}})", 2000063,
                 "missing parameter x in json input"},
        JsonCase{"list_record_bad_value", list, R"({"request":{"l":[{"x":-3}]}})", 2000063,
                 "The value -3 of parameter x is out of the range of type uint8"},
        JsonCase{"list_of_empty_records", param("l", "list"), R"({"request":{"l":[1,"x",{}]}})", 0,
                 R"({"l":[{},{},{}]})"}),
    test::caseName<JsonCase>);

// Lists travel with a 16-bit count: more records than it can say are refused when read.
TEST(JsonValues, ListsLongerThanTheWireCountAreRefused) {
    // The list has no members, so a record needs no content to be valid and the count alone
    // decides the outcome.
    auto model = makeQuery(param("l", "list"), "");
    // 65535 is the largest number 16 bits can hold, and 65536 would wrap to 0. Testing both sides
    // pins the limit exactly.
    for (unsigned n : {65535u, 65536u}) {
        Json::Value records(Json::arrayValue);
        // Resizing fills the array with nulls. They pass as records here because there is no
        // member to look up in them, just as 1 and "x" pass in list_of_empty_records.
        records.resize(n);
        Json::Value document;
        document["request"]["l"] = records;
        // A new instance for each size, so the second round does not start with the records of the
        // first.
        QueryInstance query(model);
        int code = 0;
        std::string message;
        const bool ok = query.parse(document, code, message);
        EXPECT_EQ(ok, n == 65535u);
        if (!ok) {
            EXPECT_EQ(code, 2000063);
            // The refusal is expected in the second round, so the count in the text is the fixed
            // 65536.
            EXPECT_EQ(message, "List parameter l holds 65536 records, more than the 65535 that can be sent");
        }
    }
}

// The log has its own wording: the returned message names the parameter, as in "missing parameter
// a in json input", while the log line searched for here does not.
TEST(JsonValues, FailuresAreLogged) {
    test::ScopedCapture capture;
    auto model = makeQuery(u8, "");
    int code = 0;
    std::string message;
    QueryInstance missing(model);
    missing.parse(test::parseJsonText(R"({"request":{}})"), code, message);
    EXPECT_TRUE(capture->contains("missing parameter in json input"));
    // The second document does have the parameter, but with an array where a simple value belongs.
    // That takes the path of a failed parse instead of a missing key.
    QueryInstance bad(model);
    bad.parse(test::parseJsonText(R"({"request":{"a":[]}})"), code, message);
    EXPECT_TRUE(capture->contains("failed to parse parameter"));
    // The failure is logged for the parameter and again for the request object around it, so both
    // lines are expected.
    EXPECT_TRUE(capture->contains("failed to parse json request object"));
}

}  // namespace
}  // namespace telvo
