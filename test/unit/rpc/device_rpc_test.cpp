// The simulated device's application: scripted answers, refusals, and what a client decodes
// from them.

#include <gtest/gtest.h>

#include "app/client/impl/utelvo/parameter_instance.h"
#include "fake_session.h"
#include "peers/device/device_rpc.h"
#include "util/buffer.h"

namespace telvo {
namespace {

using peers::DeviceRpc;

// Ids and parameter lists that both the device side and the client side parse. The mirror query
// lists a before s in its request but s before a in its response, so an echo has to place values
// by name; copying the request bytes back would give the wrong layout.
const char* const kQueries =
    "<utelvo_queries>"
    "<query id=\"258\" name=\"times\"><request><parameter name=\"a\" type=\"uint8\"/></request>"
    "<response><parameter name=\"b\" type=\"uint16\"/></response></query>"
    "<query id=\"300\" name=\"mirror\"><request><parameter name=\"a\" type=\"uint8\"/>"
    "<parameter name=\"s\" type=\"raw\"/></request>"
    "<response><parameter name=\"s\" type=\"raw\"/><parameter name=\"a\" type=\"uint8\"/></response></query>"
    "<query id=\"301\" name=\"locked\"><request/><response/></query>"
    "<query id=\"302\" name=\"sleepy\"><request/><response/></query>"
    "<query id=\"303\" name=\"unscripted\"><request/><response/></query>"
    "</utelvo_queries>";

// The script mixes a comment line, a CRLF ending, an empty line, and leading and trailing blanks,
// and parsing has to accept all of them. The query named unscripted has no line here, which still
// parses and shows up later as a system error reply.
const char* const kAnswers =
    "# answers of the test device\n"
    "times {\"b\": 513}\r\n"
    "\n"
    "  mirror echo\n"
    "locked exception 4\n"
    "sleepy   silent  \n";

std::vector<uint8_t> request(uint32_t id, std::vector<uint8_t> values = {}) {
    // The query id leads the request as four bytes, highest first, with the encoded values
    // directly after it: 258 becomes 0, 0, 1, 2.
    std::vector<uint8_t> bytes = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    bytes.insert(bytes.end(), values.begin(), values.end());
    return bytes;
}

TEST(DeviceRpc, AnswersByScript) {
    std::string error;
    auto rpc = DeviceRpc::parse(kQueries, kAnswers, error);
    ASSERT_TRUE(rpc) << error;
    struct Case {
        const char* name;
        std::vector<uint8_t> request;
        DeviceRpc::Reply::Kind kind;
        std::vector<uint8_t> bytes;
        uint32_t exception;
    };
    // Expected bytes follow the response definitions. For times, 513 is 2 * 256 + 1, hence {2, 1}.
    // For mirror, the request reads as a = 7, then a two-byte length of 2 and the text hi; the
    // response puts length and text first and the 7 last. The last three rows fail before any
    // script line matters: an id with no definition, a known id without its parameter, and fewer
    // than the four id bytes.
    const std::vector<Case> cases = {
        {"scripted", request(258, {9}), DeviceRpc::Reply::Answer, {2, 1}, 0},
        {"echo", request(300, {7, 0, 2, 'h', 'i'}), DeviceRpc::Reply::Answer, {0, 2, 'h', 'i', 7}, 0},
        {"exception", request(301), DeviceRpc::Reply::Exception, {}, 4},
        {"silent", request(302), DeviceRpc::Reply::Silent, {}, 0},
        {"unscripted", request(303), DeviceRpc::Reply::Exception, {}, DeviceRpc::kSystemError},
        {"unknown_id", request(999), DeviceRpc::Reply::Exception, {}, DeviceRpc::kInvalidQueryId},
        {"short_values", request(258), DeviceRpc::Reply::Exception, {}, DeviceRpc::kTooSmall},
        {"no_id", {1, 2}, DeviceRpc::Reply::Exception, {}, DeviceRpc::kNoQueryId},
    };
    // All rows run against the same rpc object, so the call counters checked after the loop add up
    // over the whole table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceRpc::Reply reply = rpc->answer(c.request.data(), c.request.size());
        EXPECT_EQ(reply.kind, c.kind);
        EXPECT_EQ(reply.bytes, c.bytes);
        EXPECT_EQ(reply.exception, c.exception);
    }
    // Two rows carry id 258, the scripted one and the one with missing values, so a call counts
    // even when its values are refused.
    EXPECT_EQ(rpc->calls("times"), 2u);
    EXPECT_EQ(rpc->calls("mirror"), 1u);
}

TEST(DeviceRpc, RefusesBadScripts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nosuch {}\n", "answers line 1: no query named nosuch"},
        {"# c\ntimes {\"b\": 70000}\n", "answers line 2: "},
        {"times {\"c\": 1}\n", "answers line 1: missing parameter b in json input"},
        {"times {\"b\": \n", "answers line 1: "},
        {"locked exception\n", "answers line 1: exception needs a code other than 3"},
        {"locked exception 3\n", "answers line 1: exception needs a code other than 3"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(DeviceRpc::parse(kQueries, c.first, error)) << c.first;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; the rest of the message may vary.
        EXPECT_EQ(error.rfind(c.second, 0), 0u) << error;
    }
    std::string error;
    EXPECT_FALSE(DeviceRpc::parse("<utelvo_queries><query></utelvo_queries>", "", error));
    EXPECT_EQ(error.rfind("query definitions do not parse", 0), 0u) << error;
    // Neither path exists, and the error names the query file, so that one is read before the
    // answers.
    EXPECT_FALSE(DeviceRpc::load("/nonexistent/q.xml", "/nonexistent/a.txt", error));
    EXPECT_EQ(error, "cannot read /nonexistent/q.xml");
}

// The client's invoker against the device's application: the request it encodes is the one the
// device decodes, and the device's answer is the one it decodes.
TEST(DeviceRpc, ServesTheClientInvoker) {
    std::string error;
    auto rpc = DeviceRpc::parse(kQueries, kAnswers, error);
    ASSERT_TRUE(rpc) << error;
    test::FakeSession session;
    // The buffer holds the request on entry and the reply on return, so the device must decode it
    // before the copy below overwrites it.
    session.exchange = [&](unsigned char* buffer, unsigned capacity, unsigned length, unsigned& replyLength) {
        const DeviceRpc::Reply reply = rpc->answer(buffer, length);
        if (reply.kind == DeviceRpc::Reply::Silent) return Framing::NONE_AVAIL;
        std::vector<uint8_t> bytes = reply.bytes;
        if (reply.kind == DeviceRpc::Reply::Exception) {
            // An exception travels as its code in four bytes, highest first, under the
            // NOTIFICATION result; code 4 becomes 0, 0, 0, 4.
            bytes = {uint8_t(reply.exception >> 24), uint8_t(reply.exception >> 16), uint8_t(reply.exception >> 8),
                     uint8_t(reply.exception)};
        }
        EXPECT_LE(bytes.size(), capacity);
        std::copy(bytes.begin(), bytes.end(), buffer);
        replyLength = static_cast<unsigned>(bytes.size());
        return reply.kind == DeviceRpc::Reply::Answer ? Framing::OK : Framing::NOTIFICATION;
    };
    int code = 0;
    FormattedErrorHandler handler;
    auto models = QueryModelFactory(&handler, kQueries).findAll(code);
    ASSERT_TRUE(models);

    // A raw value is written as hex in the URL, so 6869 is the two bytes of hi, and the JSON shows
    // it as hex again. The response there lists a before s although the wire carries s first.
    RpcInvoker mirror(session.access(), models->at("mirror"), "telvo://dev/mirror?a=7&s=6869");
    auto answered = mirror.invoke();
    ASSERT_TRUE(answered) << mirror.errorCode() << " " << mirror.errorMessage();
    EXPECT_EQ(answered->toJSON(),
              "{\n\t\"request\" : \n\t{\n\t\t\"a\" : 7,\n\t\t\"s\" : \"6869\"\n\t},\n\t\"response\" : \n\t{\n\t\t\"a\" : 7,"
              "\n\t\t\"s\" : \"6869\"\n\t}\n}");

    // The script answers this query with exception 4, which the client turns into an empty result
    // with its own error number and name.
    RpcInvoker locked(session.access(), models->at("locked"), "telvo://dev/locked");
    EXPECT_FALSE(locked.invoke());
    EXPECT_EQ(locked.errorCode(), 2000065);
    EXPECT_EQ(locked.errorMessage(), "TP_E_NO_ACCESS");
}

}  // namespace
}  // namespace telvo
