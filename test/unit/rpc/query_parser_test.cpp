// The URL query parser: URL text and the "json" parameter, with every code and message.

#include "app/client/impl/utelvo/query_parser.h"
#include "rpc_test_util.h"
#include "support/log_capture.h"
#include "util/http_utils.h"
#include "unit/util/case_name.h"

namespace telvo {
namespace {

using test::makeQuery;
using test::param;

// Runs QueryParser over a table of URL queries and checks either the parsed request or the exact
// error code and message. Each row carries its own request definition, from which the test body
// builds a fresh model and parser. A successful parse is written back out as JSON, so names, types
// and values are compared in one string. Separate tests cover nesting depth, a parser used twice,
// and logging.
struct ParserCase {
    const char* name;
    std::string request;  // request parameter elements
    std::string query;
    int code;             // 0: success
    std::string result;   // request values as compact JSON, or the message
    // Handed to parse() next to the query text, which wins for the same name: id=8 beats an extra
    // id of 9.
    std::map<std::string, std::string> extra = {};
};

class UrlQuery : public ::testing::TestWithParam<ParserCase> {};

TEST_P(UrlQuery, Parse) {
    auto model = makeQuery(GetParam().request, "");
    QueryParser parser;
    int code = 0;
    std::string message;
    auto instance = parser.parse(GetParam().query, GetParam().extra, model, code, message);
    if (GetParam().code == 0) {
        // Fatal, unlike the checks after it, because the instance is dereferenced next.
        ASSERT_TRUE(instance) << code << " " << message;
        Json::StreamWriterBuilder builder;
        // An empty indentation puts everything on one line without spaces, as the rows are
        // written. JsonCpp sorts object members by name, so the expected text follows that order
        // and not the model's.
        builder["indentation"] = "";
        EXPECT_EQ(Json::writeString(builder, instance->request().toJSON()), GetParam().result);
        EXPECT_EQ(instance->modelPointer(), model);
    } else {
        EXPECT_FALSE(instance);
        EXPECT_EQ(code, GetParam().code);
        EXPECT_EQ(message, GetParam().result);
    }
}

const std::string id = param("id", "uint8");
// Defaults apply only once something was given: x=1 yields a=1 and b=-2, while an empty query
// fails with 2000030.
const std::string two = param("a", "uint8", " default=\"1\"") + param("b", "int16", " default=\"-2\"");
const std::string name = param("name", "raw");

// Several rows are near neighbours that must end differently. An empty query reports that no
// parameters were specified, while x=1 gets past that check and fails on the missing id. Percent
// sequences that can't be decoded stay as typed. The lower-case name json selects the JSON form,
// and then id=9 beside it loses to the 5 inside the document.
INSTANTIATE_TEST_SUITE_P(
    Parser, UrlQuery,
    ::testing::Values(
        ParserCase{"one_value", id, "id=3", 0, R"({"id":3})"},
        ParserCase{"later_pair_wins", id, "id=1&id=2", 0, R"({"id":2})"},
        ParserCase{"unknown_names_ignored", id, "x=1&id=4&y", 0, R"({"id":4})"},
        ParserCase{"decoded_value", name, "name=k%C3%BCche+1", 0, R"({"name":"k\u00fcche 1"})"},
        ParserCase{"undecodable_kept", name, "name=50%", 0, R"({"name":"50%"})"},
        ParserCase{"bad_escape_kept", name, "name=%G1", 0, R"({"name":"%G1"})"},
        ParserCase{"flag_without_value", param("flag", "raw"), "flag", 0, R"({"flag":""})"},
        ParserCase{"empty_name", param("", "uint8"), "=5", 0, R"({"":5})"},
        ParserCase{"no_parameters_needed", "", "", 0, "{}"},
        ParserCase{"defaults_fill_in", two, "x=1", 0, R"({"a":1,"b":-2})"},
        ParserCase{"given_beats_default", two, "b=7", 0, R"({"a":1,"b":7})"},
        ParserCase{"extra_parameters_count", id, "", 0, R"({"id":9})", {{"id", "9"}}},
        ParserCase{"query_beats_extra", id, "id=8", 0, R"({"id":8})", {{"id", "9"}}},
        ParserCase{"no_parameters_one", id, "", 2000030,
                   "No parameters specified for request <b>'q'</b>, although it requires 1 parameter"},
        ParserCase{"no_parameters_two_with_defaults", two, "", 2000030,
                   "No parameters specified for request <b>'q'</b>, although it requires 2 parameters"},
        ParserCase{"missing_parameter", id, "x=1", 2000030, "Missing parameter <b>id</b> for request 'q'"},
        ParserCase{"bad_value", id, "id=256", 2000029, "Could not parse parameter <b>id</b> (=256) as type uint8"},
        ParserCase{"first_failure_ends", id + param("b", "int8"), "id=x&b=y", 2000029,
                   "Could not parse parameter <b>id</b> (=x) as type uint8"},
        ParserCase{"bad_default", param("d", "int8", " default=\"200\""), "x=1", 2000029,
                   "Could not parse default parameter <b>d</b> (=200) as type int8"},
        ParserCase{"list_as_text", "<list name=\"l\">" + id + "</list>", "l=1", 2000029,
                   "Could not parse parameter <b>l</b> (=1) as type list"},
        ParserCase{"json_form", id, "json=%7B%22request%22%3A%7B%22id%22%3A5%7D%7D&id=9", 0, R"({"id":5})"},
        ParserCase{"json_list", "<list name=\"l\">" + id + "</list>",
                   "json=" + HttpUtils::urlencode(R"({"request":{"l":[{"id":1},{"id":2}]}})"), 0,
                   R"({"l":[{"id":1},{"id":2}]})"},
        ParserCase{"json_empty_document", id, "json=%7B%7D", 2000063,
                   "Could not find the key 'request' in the json request"},
        ParserCase{"json_upper_case_is_a_parameter", id, "JSON=%7B%7D", 2000030,
                   "Missing parameter <b>id</b> for request 'q'"},
        ParserCase{"json_empty", id, "json=", 2000063,
                   "* Line 1, Column 1\n  Syntax error: value, object or array expected.\n"},
        ParserCase{"json_not_json", id, "json=%7Bx", 2000063,
                   "* Line 1, Column 2\n  Missing '}' or object member name\n"},
        ParserCase{"json_out_of_range", id, "json=" + HttpUtils::urlencode(R"({"request":{"id":256}})"), 2000063,
                   "The value 256 of parameter id is out of the range of type uint8"}),
    test::caseName<ParserCase>);

// JsonCpp throws when nesting passes its stack limit, 1000 levels by default, and 5000 brackets go
// well beyond it. parse() has to turn that into a null result with the same code as other bad
// JSON.
TEST(UrlQuery, NestingBeyondTheJsonReadersLimitIsAnErrorNotAnException) {
    auto model = makeQuery(param("id", "uint8"), "");
    QueryParser parser;
    int code = 0;
    std::string message;
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_FALSE(parser.parse("json=" + deep, {}, model, code, message));
    EXPECT_EQ(code, 2000063);
    EXPECT_FALSE(message.empty());
}

// The failed first call leaves code and message set, and they are passed on unreset; the second
// call must still succeed and hold just its own value.
TEST(UrlQuery, OneParserServesManyCalls) {
    auto model = makeQuery(param("id", "uint8"), "");
    QueryParser parser;
    int code = 0;
    std::string message;
    EXPECT_FALSE(parser.parse("id=x", {}, model, code, message));
    auto instance = parser.parse("id=1", {}, model, code, message);
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->request().values().size(), 1u);
}

TEST(UrlQuery, BadJsonIsLogged) {
    // Must exist before parse() runs, since the line to be found is logged during that call.
    test::ScopedCapture capture;
    auto model = makeQuery(param("name", "raw"), "");
    QueryParser parser;
    int code = 0;
    std::string message;
    parser.parse("json=%7Bx", {}, model, code, message);
    EXPECT_TRUE(capture->contains("error parsing json doc"));
}

}  // namespace
}  // namespace telvo
