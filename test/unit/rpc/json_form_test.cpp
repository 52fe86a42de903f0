// The answer document and the text form of values, byte for byte.

#include <cmath>
#include <limits>

#include "rpc_test_util.h"
#include "unit/util/case_name.h"

namespace telvo {
namespace {

using test::bytesOf;
using test::makeQuery;
using test::param;

// Fills the response from device bytes, the way an answer arrives.
void decodeResponse(QueryInstance& query, const std::string& hexBytes) {
    const auto bytes = bytesOf(hexBytes);
    IBuffer in(bytes.data(), static_cast<unsigned>(bytes.size()));
    ASSERT_TRUE(query.response().decode(&in));
}

TEST(AnswerDocument, LayoutByteForByte) {
    auto model = makeQuery(param("a", "uint8"),
                           param("t", "int16") + param("r", "raw") + "<list name=\"l\">" + param("x", "uint8") +
                               "</list>");
    QueryInstance query(model);
    auto a = ParameterInstance::create(model->request().parameters()[0]);
    ASSERT_TRUE(a->parse("5"));
    query.request().append(a);
    decodeResponse(query, "ff fd 00 02 6f 6b 00 02 01 02");

    const std::string expected =
        "{\n"
        "\t\"request\" : \n"
        "\t{\n"
        "\t\t\"a\" : 5\n"
        "\t},\n"
        "\t\"response\" : \n"
        "\t{\n"
        "\t\t\"l\" : \n"
        "\t\t[\n"
        "\t\t\t{\n"
        "\t\t\t\t\"x\" : 1\n"
        "\t\t\t},\n"
        "\t\t\t{\n"
        "\t\t\t\t\"x\" : 2\n"
        "\t\t\t}\n"
        "\t\t],\n"
        "\t\t\"r\" : \"ok\",\n"
        "\t\t\"t\" : -3\n"
        "\t}\n"
        "}";
    EXPECT_EQ(query.toJSON(), expected);
}

TEST(AnswerDocument, EmptySidesAreEmptyObjects) {
    QueryInstance query(makeQuery("", ""));
    EXPECT_EQ(query.toJSON(), "{\n\t\"request\" : {},\n\t\"response\" : {}\n}");
}

TEST(AnswerDocument, ArraysOfNumbersStillTakeOneLinePerElement) {
    auto model = makeQuery("", "<list name=\"l\">" + param("x", "uint8") + "</list>");
    QueryInstance query(model);
    decodeResponse(query, "00 00");
    EXPECT_EQ(query.toJSON(), "{\n\t\"request\" : {},\n\t\"response\" : \n\t{\n\t\t\"l\" : []\n\t}\n}");
}

TEST(AnswerDocument, MembersInNameOrderAndTheLaterOfTwoNamesakes) {
    auto model = makeQuery("", param("z", "uint8") + param("a", "uint8") + param("z", "uint8"));
    QueryInstance query(model);
    decodeResponse(query, "01 02 03");
    EXPECT_EQ(query.toJSON(), "{\n\t\"request\" : {},\n\t\"response\" : \n\t{\n\t\t\"a\" : 2,\n\t\t\"z\" : 3\n\t}\n}");
}

// Values parsed from text, for the forms the wire cannot carry (fractions, negatives, NaN).
struct TextForm {
    const char* name;
    std::string type;
    std::string input;
    std::string json;
    std::string text;
};

class ParsedForms : public ::testing::TestWithParam<TextForm> {};

TEST_P(ParsedForms, JsonAndText) {
    auto model = makeQuery(param("a", GetParam().type), "");
    auto value = ParameterInstance::create(model->request().parameters()[0]);
    ASSERT_TRUE(value->parse(GetParam().input));
    EXPECT_EQ(writeJson(value->toJSON()), GetParam().json);
    EXPECT_EQ(value->toString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Reals, ParsedForms,
    ::testing::Values(TextForm{"float_half", "float", "0.5", "0.5", "0.5"},
                      TextForm{"float_tenth", "float", "0.1", "0.10000000149011612", "0.100000001"},
                      TextForm{"float_nan", "float", "nan", "null", "nan"},
                      TextForm{"float_minus_nan", "float", "-nan", "null", "-nan"},
                      TextForm{"float_infinity", "float", "inf", "1e+9999", "inf"},
                      TextForm{"double_minus_infinity", "double", "-inf", "-1e+9999", "-inf"},
                      TextForm{"double_tenth", "double", "0.1", "0.10000000000000001", "0.10000000000000001"},
                      TextForm{"double_whole", "double", "-7", "-7.0", "-7"},
                      TextForm{"int16_min", "int16", "-32768", "-32768", "-32768"}),
    test::caseName<TextForm>);

}  // namespace
}  // namespace telvo
