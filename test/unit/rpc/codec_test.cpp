// The binary device request and response: bytes of every value type, buffer limits, and inputs
// that announce more than they hold.

#include "rpc_test_util.h"
#include "unit/util/case_name.h"

namespace telvo {
namespace {

using test::bytesOf;
using test::hex;
using test::makeQuery;
using test::param;

// One row of the request table. The bytes are compared as text, so they have to be written just as
// hex() prints them: lower case, with one blank between bytes.
struct ValueBytes {
    const char* name;
    std::string parameter;  // parameter element
    std::string text;       // URL text of the value
    std::string bytes;      // after the 4 identifier bytes
};

// The table runs as EveryType/RequestBytes, a suite apart from the plain TEST(RequestBytes, ...)
// cases below, so the two kinds can share the name without mixing fixture classes.
class RequestBytes : public ::testing::TestWithParam<ValueBytes> {};

// Takes a value the whole way a URL parameter goes: the text is parsed against the model's
// parameter, appended to the request and encoded. The response list of the model stays empty
// because it plays no part here.
TEST_P(RequestBytes, EncodeBigEndianAfterTheIdentifier) {
    auto model = makeQuery(GetParam().parameter, "");
    QueryInstance query(model);
    auto value = ParameterInstance::create(model->request().parameters()[0]);
    ASSERT_TRUE(value->parse(GetParam().text));
    query.request().append(value);
    bool ok = false;
    // The flag starts false, so the assertion after it holds only if the encoder reported success
    // itself.
    const auto bytes = test::encodeRequest(query, kMaxDeviceMessageSize, &ok);
    ASSERT_TRUE(ok);
    // The identifier is four bytes, big endian: 258 gives 00 00 01 02. The blank is added only
    // when value bytes follow, since hex() prints none at the end.
    EXPECT_EQ(hex(bytes), "00 00 01 02" + std::string(GetParam().bytes.empty() ? "" : " ") + GetParam().bytes);
}

// Integers take their own width in two's complement. A real takes 4 bytes as float and 8 as
// double: 3e9 exceeds a signed 32-bit integer but fits the unsigned one and travels as b2 d0 5e
// 00, while -1 wraps to ff ff ff ff. Below the signed minimum, and for NaN, the result is the sign
// bit alone; above the unsigned maximum it is zero. A raw value has a two-byte length first, so an
// empty one still takes 00 00, and the hex representation sends 010203 as three bytes, not six
// characters.
INSTANTIATE_TEST_SUITE_P(
    EveryType, RequestBytes,
    ::testing::Values(
        ValueBytes{"uint8", param("a", "uint8"), "200", "c8"},
        ValueBytes{"int8", param("a", "int8"), "-2", "fe"},
        ValueBytes{"uint16", param("a", "uint16"), "258", "01 02"},
        ValueBytes{"int16", param("a", "int16"), "-2", "ff fe"},
        ValueBytes{"uint32", param("a", "uint32"), "1", "00 00 00 01"},
        ValueBytes{"uint32_max", param("a", "uint32"), "4294967295", "ff ff ff ff"},
        ValueBytes{"int32", param("a", "int32"), "-2", "ff ff ff fe"},
        // Reals travel as integers, truncated toward zero.
        ValueBytes{"float_fraction", param("a", "float"), "3.7", "00 00 00 03"},
        ValueBytes{"float_negative", param("a", "float"), "-1", "ff ff ff ff"},
        ValueBytes{"float_lowest", param("a", "float"), "-2147483648", "80 00 00 00"},
        ValueBytes{"float_above_int32", param("a", "float"), "3e9", "b2 d0 5e 00"},
        ValueBytes{"float_below_range", param("a", "float"), "-3e9", "80 00 00 00"},
        ValueBytes{"float_above_range", param("a", "float"), "5e9", "00 00 00 00"},
        ValueBytes{"float_nan", param("a", "float"), "nan", "80 00 00 00"},
        ValueBytes{"float_infinity", param("a", "float"), "inf", "00 00 00 00"},
        ValueBytes{"double_large", param("a", "double"), "1e19", "8a c7 23 04 89 e8 00 00"},
        ValueBytes{"double_negative", param("a", "double"), "-1.9", "ff ff ff ff ff ff ff ff"},
        ValueBytes{"double_below_range", param("a", "double"), "-1e19", "80 00 00 00 00 00 00 00"},
        ValueBytes{"double_above_range", param("a", "double"), "2e19", "00 00 00 00 00 00 00 00"},
        ValueBytes{"double_nan", param("a", "double"), "-nan", "80 00 00 00 00 00 00 00"},
        ValueBytes{"raw_empty", param("a", "raw"), "", "00 00"},
        ValueBytes{"raw_plain", param("a", "raw"), "ok", "00 02 6f 6b"},
        ValueBytes{"raw_hex", param("a", "raw", " representation=\"hex\""), "010203", "00 03 01 02 03"}),
    test::caseName<ValueBytes>);

TEST(RequestBytes, QueryWithoutParametersIsTheIdentifierAlone) {
    QueryInstance query(makeQuery("", ""));
    EXPECT_EQ(hex(test::encodeRequest(query)), "00 00 01 02");
}

// Nothing separates or names the values, so their order in the model is all a reader has to go by.
// Here 1 gives 01, -2 gives ff fe, and "xy" gives its length 00 02 and then 78 79.
TEST(RequestBytes, ValuesFollowInOrder) {
    auto model = makeQuery(param("a", "uint8") + param("b", "int16") + param("c", "raw"), "");
    QueryInstance query(model);
    const char* texts[] = {"1", "-2", "xy"};
    for (int i = 0; i < 3; ++i) {
        auto value = ParameterInstance::create(model->request().parameters()[i]);
        ASSERT_TRUE(value->parse(texts[i]));
        query.request().append(value);
    }
    EXPECT_EQ(hex(test::encodeRequest(query)), "00 00 01 02 01 ff fe 00 02 78 79");
}

// Lists come only from JSON: built here through the request's JSON form.
std::shared_ptr<QueryInstance> requestFromJson(const std::shared_ptr<QueryModel>& model, const std::string& json) {
    auto query = std::make_shared<QueryInstance>(model);
    int code = 0;
    std::string message;
    // A fatal assertion returns without a value and so cannot be used in a function that returns
    // one. After a failed parse the instance is still returned, and the parser's message is in the
    // test output.
    EXPECT_TRUE(query->parse(test::parseJsonText(json), code, message)) << message;
    return query;
}

// A record takes three bytes, one for x and two for y. The list cases below count on that size.
const std::string recordList = "<list name=\"l\">" + param("x", "uint8") + param("y", "uint16") + "</list>";

// The count takes two bytes and the records follow without separators: 00 02, then 01 00 02 for
// the first, then 03 03 04 for the second, as 772 is 0x0304.
TEST(RequestBytes, ListsCarryACountAndTheirRecords) {
    auto model = makeQuery(recordList, "");
    auto two = requestFromJson(model, R"({"request":{"l":[{"x":1,"y":2},{"x":3,"y":772}]}})");
    EXPECT_EQ(hex(test::encodeRequest(*two)), "00 00 01 02 00 02 01 00 02 03 03 04");
    auto none = requestFromJson(model, R"({"request":{"l":[]}})");
    EXPECT_EQ(hex(test::encodeRequest(*none)), "00 00 01 02 00 00");

    // The count needs room even when there is nothing to count.
    bool ok = true;
    // Four identifier bytes and two count bytes make six, so a limit of five fails and six is just
    // enough.
    test::encodeRequest(*none, 5, &ok);
    EXPECT_FALSE(ok);
    test::encodeRequest(*none, 6, &ok);
    EXPECT_TRUE(ok);
}

// The identifier takes 4 bytes and the raw length 2, so 1494 characters fill the 1500 bytes
// exactly and 1495 need one more.
TEST(RequestBytes, TheMessageLimitHoldsExactly) {
    auto model = makeQuery(param("r", "raw"), "");
    for (unsigned length : {1494u, 1495u}) {
        // A new instance for each length, because append adds to the values already there and the
        // second round would otherwise carry both.
        QueryInstance query(model);
        auto value = ParameterInstance::create(model->request().parameters()[0]);
        ASSERT_TRUE(value->parse(std::string(length, 'x')));
        query.request().append(value);
        bool ok = false;
        const auto bytes = test::encodeRequest(query, kMaxDeviceMessageSize, &ok);
        EXPECT_EQ(ok, length == 1494u) << length;
        if (ok) {
            EXPECT_EQ(bytes.size(), kMaxDeviceMessageSize);
        }
    }
    // The identifier alone needs its four bytes.
    QueryInstance empty(makeQuery("", ""));
    // Set to true first, so that the failure seen below must have been written by the encoder.
    bool ok = true;
    test::encodeRequest(empty, 3, &ok);
    EXPECT_FALSE(ok);
}

// One row of the response table. Text and JSON are listed apart because they differ: a float of 3
// is "3" as text but 3.0 in JSON, and a raw value gains quotes and escapes there.
struct Decoded {
    const char* name;
    std::string parameter;
    std::string bytes;
    std::string text;  // toString of the decoded value
    std::string json;  // its JSON form
};

class ResponseBytes : public ::testing::TestWithParam<Decoded> {};

// Decodes a response that holds one value. Unlike a request it has no identifier in front, so the
// first byte already belongs to the value.
TEST_P(ResponseBytes, DecodeEveryType) {
    auto model = makeQuery("", GetParam().parameter);
    QueryInstance query(model);
    const auto bytes = bytesOf(GetParam().bytes);
    IBuffer in(bytes.data(), static_cast<unsigned>(bytes.size()));
    ASSERT_TRUE(query.response().decode(&in));
    ASSERT_EQ(query.response().values().size(), 1u);
    // Decoding succeeds with bytes left over, so the row also has to show that its value took all
    // of them.
    EXPECT_EQ(in.used(), bytes.size());
    EXPECT_EQ(query.response().values()[0]->toString(), GetParam().text);
    EXPECT_EQ(writeJson(query.response().values()[0]->toJSON()), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    EveryType, ResponseBytes,
    ::testing::Values(
        Decoded{"uint8", param("a", "uint8"), "c8", "200", "200"},
        Decoded{"int8", param("a", "int8"), "fb", "-5", "-5"},
        Decoded{"uint16", param("a", "uint16"), "ff ff", "65535", "65535"},
        Decoded{"int16", param("a", "int16"), "ff fe", "-2", "-2"},
        Decoded{"uint32", param("a", "uint32"), "ff ff ff ff", "4294967295", "4294967295"},
        Decoded{"int32", param("a", "int32"), "ff ff ff ff", "-1", "-1"},
        Decoded{"float", param("a", "float"), "00 00 00 03", "3", "3.0"},
        // A negative float comes back as a large positive one: the wire carries unsigned integers.
        Decoded{"float_wrapped", param("a", "float"), "ff ff ff ff", "4.2949673e+09", "4294967296.0"},
        Decoded{"double", param("a", "double"), "8a c7 23 04 89 e8 00 00", "1e+19", "1e+19"},
        Decoded{"raw_plain", param("a", "raw"), "00 02 6f 6b", "ok", "\"ok\""},
        Decoded{"raw_hex", param("a", "raw", " representation=\"hex\""), "00 02 0a ff", "0aff", "\"0aff\""},
        Decoded{"raw_empty", param("a", "raw"), "00 00", "", "\"\""},
        Decoded{"list", recordList, "00 02 01 00 02 03 03 04", "[\n\t{\n\t\t\"x\" : 1,\n\t\t\"y\" : 2\n\t},\n\t{\n\t\t\"x\" : 3,\n\t\t\"y\" : 772\n\t}\n]",
                "[\n\t{\n\t\t\"x\" : 1,\n\t\t\"y\" : 2\n\t},\n\t{\n\t\t\"x\" : 3,\n\t\t\"y\" : 772\n\t}\n]"},
        Decoded{"list_empty", recordList, "00 00", "[]", "[]"},
        Decoded{"double_top", param("a", "double"), "ff ff ff ff ff ff ff ff", "1.8446744073709552e+19",
                "1.8446744073709552e+19"},
        Decoded{"raw_plain_two_bytes", param("a", "raw"), "00 02 0a ff", "\n\xff", "\"\\n\\u00ff\""},
        Decoded{"raw_utf8_kept", param("a", "raw"), "00 02 c3 bc", "\xc3\xbc", "\"\\u00fc\""},
        // Bytes outside valid UTF-8 are escaped one by one in JSON; the text around them stays intact.
        Decoded{"raw_invalid_utf8", param("a", "raw"), "00 03 61 ff 62", "a\xff" "b", "\"a\\u00ffb\""},
        Decoded{"raw_truncated_sequence", param("a", "raw"), "00 02 e2 82", "\xe2\x82", "\"\\u00e2\\u0082\""},
        Decoded{"raw_overlong", param("a", "raw"), "00 02 c0 af", "\xc0\xaf", "\"\\u00c0\\u00af\""},
        Decoded{"raw_surrogate", param("a", "raw"), "00 03 ed a0 80", "\xed\xa0\x80",
                "\"\\u00ed\\u00a0\\u0080\""},
        Decoded{"raw_four_byte", param("a", "raw"), "00 04 f0 9f 98 80", "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
        Decoded{"raw_beyond_unicode", param("a", "raw"), "00 04 f4 90 80 80", "\xf4\x90\x80\x80",
                "\"\\u00f4\\u0090\\u0080\\u0080\""},
        Decoded{"raw_control_and_quote", param("a", "raw"), "00 03 01 22 5c", "\x01\"\\", "\"\\u0001\\\"\\\\\""}),
    test::caseName<Decoded>);

// The first value takes 07, which leaves three bytes for a uint32 that needs four. Values decoded
// before the failure stay in the response, so a caller has to go by the return value and not by
// whether there are values.
TEST(ResponseBytes, ShortInputFailsAndKeepsTheValuesBeforeIt) {
    auto model = makeQuery("", param("a", "uint8") + param("b", "uint32"));
    QueryInstance query(model);
    const auto bytes = bytesOf("07 00 00 01");
    IBuffer in(bytes.data(), static_cast<unsigned>(bytes.size()));
    EXPECT_FALSE(query.response().decode(&in));
    ASSERT_EQ(query.response().values().size(), 1u);
    EXPECT_EQ(query.response().values()[0]->toString(), "7");
}

TEST(ResponseBytes, ShortRawAndShortListFail) {
    // In turn: a raw value that announces 3 bytes and has 2, half a length field, a list of two
    // records whose second lacks its last byte, and half a count.
    const std::pair<std::string, std::string> cases[] = {
        {param("r", "raw"), "00 03 01 02"},
        {param("r", "raw"), "00"},
        {recordList, "00 02 01 00 02 03"},
        {recordList, "00"},
    };
    for (const auto& [parameter, bytes] : cases) {
        QueryInstance query(makeQuery("", parameter));
        const auto input = bytesOf(bytes);
        IBuffer in(input.data(), static_cast<unsigned>(input.size()));
        EXPECT_FALSE(query.response().decode(&in)) << bytes;
    }
}

// Extra input is no error to the decoder. A caller that wants the message used up has to compare
// used() with the size, as DecodeEveryType does.
TEST(ResponseBytes, TrailingBytesAreNotRead) {
    QueryInstance query(makeQuery("", param("a", "uint16")));
    const auto bytes = bytesOf("01 02 03 04");
    IBuffer in(bytes.data(), static_cast<unsigned>(bytes.size()));
    ASSERT_TRUE(query.response().decode(&in));
    EXPECT_EQ(in.used(), 2u);
}

// A two-byte count must not make more records than the bytes after it can hold, nor more empty
// records than one message may.
TEST(ResponseBytes, ListCountsAreBoundByTheBytesLeft) {
    struct Case {
        std::string list;
        std::string bytes;
        bool ok;
        std::size_t records;
    };
    // The first row fails because 3 records of 3 bytes need 9 bytes and 6 are left. Records
    // without elements take no bytes, so that check cannot bound them, and a total for the message
    // does: inner counts of 0 and 65535 pass, 65535 and 1 make 65536 and fail. The records column
    // is compared only in rows that decode.
    const Case cases[] = {
        {recordList, "00 03 01 00 02 03 00 04", false, 0},       // 3 records of 3 bytes announced, 6 left
        {param("pl", "list"), "00 03", true, 3},                  // records of an empty element list take no bytes
        {param("pl", "list"), "ff ff", true, 65535},              // as many as a count can say
        {param("pl", "list"), "00 02 00 00", true, 2},            // what follows is not the list's
        {"<list name=\"n\"><list name=\"m\"/></list>", "00 02 00 00 00 00", true, 2},
        {"<list name=\"n\"><list name=\"m\"/></list>", "00 02 00 00 ff ff", true, 2},
        // Nested counts cannot multiply: 65536 empty records in one message are refused.
        {"<list name=\"n\"><list name=\"m\"/></list>", "00 02 ff ff 00 01", false, 1},
    };
    for (const Case& c : cases) {
        auto model = makeQuery("", c.list);
        QueryInstance query(model);
        const auto bytes = bytesOf(c.bytes);
        IBuffer in(bytes.data(), static_cast<unsigned>(bytes.size()));
        EXPECT_EQ(query.response().decode(&in), c.ok) << c.bytes;
        if (c.ok) {
            ASSERT_EQ(query.response().values().size(), 1u);
            // The cast gives null for any other kind of value, and the assertion after it stops
            // the test before the pointer is used.
            auto* list = dynamic_cast<ParameterInstanceList*>(query.response().values()[0].get());
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->records().size(), c.records);
        }
    }
}

// A request carries the identifier in front, and decoding compares it with the model's before it
// reads a value.
TEST(RequestDecode, IdentifierMustMatchTheModel) {
    auto model = makeQuery(param("a", "uint8"), "");
    QueryInstance good(model);
    const auto match = bytesOf("00 00 01 02 09");
    IBuffer in(match.data(), static_cast<unsigned>(match.size()));
    ASSERT_TRUE(good.request().decode(&in));
    EXPECT_EQ(good.request().values()[0]->toString(), "9");

    // The first input differs in the last identifier byte, the second ends one byte short of a
    // full identifier. Both leave the request without values.
    for (const char* bytes : {"00 00 01 03 09", "00 00 01"}) {
        QueryInstance bad(model);
        const auto input = bytesOf(bytes);
        IBuffer other(input.data(), static_cast<unsigned>(input.size()));
        EXPECT_FALSE(bad.request().decode(&other)) << bytes;
        EXPECT_TRUE(bad.request().values().empty());
    }
}

// A round trip: -2 and the one-character raw value "A" are decoded and encoded again, and the same
// five bytes must come out with no identifier before them.
TEST(ResponseEncode, WritesTheValuesAlone) {
    auto model = makeQuery("", param("a", "int16") + param("r", "raw"));
    QueryInstance query(model);
    const auto input = bytesOf("ff fe 00 01 41");
    IBuffer in(input.data(), static_cast<unsigned>(input.size()));
    ASSERT_TRUE(query.response().decode(&in));
    OBufferOwner out(kMaxDeviceMessageSize);
    int code = 0;
    std::string message;
    ASSERT_TRUE(query.response().encode(&out, code, message));
    // The buffer has room for a whole message, so only the used() bytes from its start are
    // compared.
    EXPECT_EQ(hex(std::vector<uint8_t>(out.start(), out.start() + out.used())), "ff fe 00 01 41");
}

}  // namespace
}  // namespace telvo
