// What the facade hands across the C interface: the JSON error document, string arrays, and the
// translations of store results, authentication data and connection kinds; and the URL form
// that log lines get.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/client/api/client_api_documents.h"
#include "support/log_capture.h"
#include "telvo_client_api.h"
#include "unit/crypto/crypto_test_support.h"
#include "util/http_client/curl/sync_http_client.h"
#include "util/url_redact.h"

namespace telvo {
namespace {

TEST(ErrorDocument, IsTheStyledTextByteForByte) {
    const std::string expected =
        "{\n"
        "\t\"error\" : \n"
        "\t{\n"
        "\t\t\"body\" : \"The query \\\"x\\\" is not\\nknown\",\n"
        "\t\t\"detail\" : \"\",\n"
        "\t\t\"event\" : 2000027,\n"
        "\t\t\"header\" : \"No such request (2000027)\"\n"
        "\t}\n"
        "}";
    EXPECT_EQ(expected, jsonErrorDocument(2000027, "No such request (2000027)", "The query \"x\" is not\nknown", ""));
    char* copy = jsonErrorDocumentCopy(2000027, "No such request (2000027)", "The query \"x\" is not\nknown", "");
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(expected, copy);
    std::free(copy);
}

TEST(StringArray, HoldsCopiesAndATerminatingNull) {
    const std::vector<std::vector<std::string>> lists = {{}, {"a"}, {"profile-a", "", "profile-b"}};
    for (const auto& list : lists) {
        char** array = nullptr;
        int count = -1;
        ASSERT_TRUE(toStringArray(list, &array, &count));
        ASSERT_EQ(static_cast<int>(list.size()), count);
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i], array[i]);
            EXPECT_NE(static_cast<const void*>(list[i].c_str()), static_cast<const void*>(array[i]));
            std::free(array[i]);
        }
        EXPECT_EQ(nullptr, array[list.size()]);
        std::free(array);
    }
}

TEST(StoreResults, MapToStatuses) {
    const int expected[] = {0, 18, 9, 5, 5, 5, 5, 9, 9, 5, 9, 9, 5, 5, 18, 18};
    for (int result = 0; result < 16; ++result) {
        EXPECT_EQ(expected[result], mapFileCacheErrorToTelvoStatus(result)) << result;
    }
    EXPECT_EQ(TELVO_FAILED, mapFileCacheErrorToTelvoStatus(-1));
}

TEST(AuthPairs, ConvertPlainMembersAndRefuseTheRest) {
    struct Case {
        const char* json;
        bool ok;
        std::map<std::string, std::string> pairs;
    };
    const Case cases[] = {
        {"{}", true, {}},
        {R"({"b":"x","a":"y"})", true, {{"a", "y"}, {"b", "x"}}},
        {R"({"n":42,"neg":-7,"f":0.1,"t":true,"no":false,"z":null})", true,
         {{"n", "42"}, {"neg", "-7"}, {"f", "0.10000000000000001"}, {"t", "true"}, {"no", "false"}, {"z", ""}}},
        {R"({"s":"caf\u00e9 \"q\""})", true, {{"s", "caf\xc3\xa9 \"q\""}}},
        {"", false, {}},
        {"not json", false, {}},
        {"{\"a\":", false, {}},
        {"[]", false, {}},
        {"\"text\"", false, {}},
        {"17", false, {}},
        {"null", false, {}},
        {R"({"a":"x","b":[1]})", false, {}},
        {R"({"a":{"b":"c"}})", false, {}},
        {R"({"a":"x"} trailing)", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::map<std::string, std::string> pairs = {{"old", "kept"}};
        EXPECT_EQ(c.ok, parseAuthPairs(c.json, pairs));
        if (c.ok) {
            EXPECT_EQ(c.pairs, pairs);
        } else {
            EXPECT_EQ((std::map<std::string, std::string>{{"old", "kept"}}), pairs) << "changed on failure";
        }
    }
}

TEST(ConnectionKinds, MapToConnectionTypes) {
    const int expected[] = {1, 2, 2, 0, 0, 3, 3, 3};
    for (int kind = 0; kind < 8; ++kind) EXPECT_EQ(expected[kind], toTelvoConnectionType(kind)) << kind;
    EXPECT_EQ(3, toTelvoConnectionType(-1));
}

TEST(Skins, ListsEntriesOfTheSkinsFolder) {
    test::TempDir dir;
    std::vector<std::string> names = {"earlier"};
    test::ScopedCapture capture;
    EXPECT_FALSE(findSkins(dir.path(), names));
    EXPECT_EQ(std::vector<std::string>{"earlier"}, names);
    EXPECT_EQ(1u, capture->count("directory iterator throwed an exception when trying to iterate throug " +
                                 dir.path() + "/skins"));
    std::filesystem::create_directories(dir.file("skins/http"));
    test::writeFile(dir.file("skins/rtsp"), "x");
    EXPECT_TRUE(findSkins(dir.path(), names));
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ((std::vector<std::string>{"earlier", "http", "rtsp"}), names);
}

TEST(RedactUrl, HidesSessionKeysAndPasswords) {
    const struct {
        const char* url;
        const char* logged;
    } cases[] = {
        {"telvo://dev/page?a=1", "telvo://dev/page?a=1"},
        {"telvo://dev/page?session_key=abc~&a=1", "telvo://dev/page?session_key=***&a=1"},
        {"telvo://dev/q?a=1&session_key=abc", "telvo://dev/q?a=1&session_key=***"},
        {"telvo://dev/q?SESSION_KEY=abc;x=2", "telvo://dev/q?SESSION_KEY=***;x=2"},
        {"telvo://dev/q?session%5Fkey=abc", "telvo://dev/q?session%5Fkey=***"},
        {"telvo://self/login?user=ann&password=pw&newPassword=pw2", "telvo://self/login?user=ann&password=***&newPassword=***"},
        {"telvo://self/x?passwd=pw", "telvo://self/x?passwd=***"},
        {"telvo://self/x?pwd=pw&pass=p2&passphrase=p3&bypass=1", "telvo://self/x?pwd=***&pass=***&passphrase=***&bypass=1"},
        {"telvo://dev/p#session_key=abc", "telvo://dev/p#session_key=***"},
        {"https://ann:secret@host/p?q=1", "https://ann:***@host/p?q=1"},
        {"https://ann@host/p", "https://ann@host/p"},
        {"telvo://dev/q?session_key", "telvo://dev/q?session_key"},
        {"telvo://dev/q?key_session=1&sessionkey=2", "telvo://dev/q?key_session=1&sessionkey=2"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.logged, redactUrl(c.url)) << c.url;
}

}  // namespace
}  // namespace telvo

namespace telvo {
namespace {

TEST(RedactUrl, FailedHttpTransfersLogNoSecret) {
    test::ScopedCapture capture;
    HttpRequest request;
    // Nothing listens on port 1 of loopback: the transfer fails at once and is logged.
    request.url = "http://127.0.0.1:1/page?session_key=SeCrEtKeY~&password=PaSsWoRd&x=1";
    EXPECT_FALSE(SyncHttpClient::httpRequest(request).has_value());
    EXPECT_TRUE(capture->contains("http://127.0.0.1:1/page?session_key=***&password=***&x=1"));
    EXPECT_FALSE(capture->contains("SeCrEtKeY"));
    EXPECT_FALSE(capture->contains("PaSsWoRd"));
}

}  // namespace
}  // namespace telvo
