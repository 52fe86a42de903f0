/*
 * Checks URL splitting and composing, percent coding, form and query parsing, and validators for
 * host names, link targets and path components. Most tests walk a table of inputs and expected
 * answers; outputs start with a marker so that a failed call can be shown to have left them alone.
 * Parsing builds on decoding: a value that cannot be decoded is kept raw and produces a warning,
 * so the tests for it capture the log and check both what appears there and what must not.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/log.h"
#include "support/log_capture.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(DEFAULT);

namespace {

using Params = HttpUtils::ParameterMap;
// Preset in outputs before a call. It differs from an empty string, which is a valid result for
// several URL parts.
const std::string untouched = "untouched";

// One call of splitUrl() with all six outputs. On failure the expected parts equal the values
// preset by the test.
struct SplitCase {
    std::string url;
    // Bit mask: rows combine values, for instance 0x11 is 0x10 together with 0x01.
    int flags;
    bool ok;
    std::string scheme, host;
    uint16_t port;
    std::string path, query, fragment;
};

// The port 1 has to match the preset in the test body, since a rejected URL must not change the
// outputs.
SplitCase fails(const std::string& url, int flags = 0) {
    return SplitCase{url, flags, false, untouched, untouched, 1, untouched, untouched, untouched};
}

class SplitUrl : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitUrl, Parts) {
    const SplitCase& c = GetParam();
    std::string scheme = untouched, host = untouched, path = untouched, query = untouched,
                fragment = untouched;
    // No accepted row expects port 1, so the preset cannot be mistaken for a parsed or default
    // port.
    uint16_t port = 1;
    // Stops the row on a wrong result, because comparing the six parts would then add just noise.
    ASSERT_EQ(c.ok, HttpUtils::splitUrl(c.url, &scheme, &host, &port, &path, &query, &fragment, c.flags))
        << "[" << c.url << "] flags " << c.flags;
    EXPECT_EQ(c.scheme, scheme) << c.url;
    EXPECT_EQ(c.host, host) << c.url;
    EXPECT_EQ(c.port, port) << c.url;
    EXPECT_EQ(c.path, path) << c.url;
    EXPECT_EQ(c.query, query) << c.url;
    EXPECT_EQ(c.fragment, fragment) << c.url;
    // Null outputs are allowed and change nothing about the result.
    EXPECT_EQ(c.ok, HttpUtils::splitUrl(c.url, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, c.flags));
}

// Default ports depend on the exact lower-case scheme: "http" without a port gives 80, while
// "HTTP" gives 0. A written port must be all digits and from 1 to 65535; "0080" counts as 80. The
// first '#' ends the query search, so "#f?x" is wholly fragment. Trailing slashes go, but an empty
// path becomes "/" unless 0x04 or 0x08 is set. In the 0x11 row the strict scheme bit wins over the
// loose one.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitUrl,
    ::testing::Values(
        SplitCase{"telvo://dev/path/?x=1&y=2#top", 0, true, "telvo", "dev", 0, "/path", "x=1&y=2", "top"},
        SplitCase{"http://dev", 0, true, "http", "dev", 80, "/", "", ""},
        SplitCase{"https://dev:8443/a//", 0, true, "https", "dev", 8443, "/a", "", ""},
        SplitCase{"https://dev", 0, true, "https", "dev", 443, "/", "", ""},
        SplitCase{"HTTP://dev", 0, true, "HTTP", "dev", 0, "/", "", ""},
        SplitCase{"http://dev:0080", 0, true, "http", "dev", 80, "/", "", ""},
        SplitCase{"http://dev:65535/", 0, true, "http", "dev", 65535, "/", "", ""},
        fails("http://dev:0/"), fails("http://dev:65536/"), fails("http://dev:/p"), fails("http://dev:"),
        fails("http://dev:8a/"), fails("http://dev:99999999999999999999/"),
        fails("dev/path"), fails("/path"), fails("?x=1"), fails("#x"), fails("//"), fails(""), fails("   "),
        fails("telvo:/dev"), fails("://dev"),
        SplitCase{"//dev/p", 0, true, "", "dev", 0, "/p", "", ""},
        SplitCase{"telvo://", 0, true, "telvo", "", 0, "/", "", ""},
        SplitCase{"telvo:///p", 0, true, "telvo", "", 0, "/p", "", ""},
        SplitCase{"  telvo://dev", 0, true, "telvo", "dev", 0, "/", "", ""},
        SplitCase{"telvo://dev?x#f", 0, true, "telvo", "dev", 0, "/", "x", "f"},
        SplitCase{"telvo://dev#f?x", 0, true, "telvo", "dev", 0, "/", "", "f?x"},
        SplitCase{"telvo://dev?#f", 0, true, "telvo", "dev", 0, "/", "", "f"},
        SplitCase{"telvo://dev/p?a?b#c#d", 0, true, "telvo", "dev", 0, "/p", "a?b", "c#d"},
        SplitCase{"telvo://d e%v/p", 0, true, "telvo", "d e%v", 0, "/p", "", ""},
        SplitCase{"http://user@dev/p", 0, true, "http", "user@dev", 80, "/p", "", ""},
        fails("http://user:pw@dev/p"), fails("http://[::1]:80/"),
        // 0x10: loose scheme
        SplitCase{"telvo:dev/p", 0x10, true, "telvo", "dev", 0, "/p", "", ""},
        SplitCase{"telvo://dev/p", 0x10, true, "telvo", "dev", 0, "/p", "", ""},
        fails("telvo:/p", 0x10), fails("dev/p", 0x10), fails(":x", 0x10),
        // 0x01: strict scheme, blanks kept
        fails("telvo:dev/p", 0x01),
        SplitCase{" telvo://dev", 0x01, true, " telvo", "dev", 0, "/", "", ""},
        SplitCase{"telvo:dev/p", 0x11, false, untouched, untouched, 1, untouched, untouched, untouched},
        // 0x02: no default port
        SplitCase{"http://dev/", 0x02, true, "http", "dev", 0, "/", "", ""},
        SplitCase{"http://dev:81/", 0x02, true, "http", "dev", 81, "/", "", ""},
        // 0x04: raw path; 0x08: empty path stays empty
        SplitCase{"telvo://dev/a/", 0x04, true, "telvo", "dev", 0, "/a/", "", ""},
        SplitCase{"telvo://dev", 0x04, true, "telvo", "dev", 0, "", "", ""},
        SplitCase{"telvo://dev", 0x08, true, "telvo", "dev", 0, "", "", ""},
        SplitCase{"telvo://dev///", 0x08, true, "telvo", "dev", 0, "", "", ""},
        SplitCase{"telvo://dev/a/", 0x08, true, "telvo", "dev", 0, "/a", "", ""}));

struct DecodeCase {
    std::string in;
    bool ok;
    std::string out;
};

TEST(UrlCoding, Decode) {
    // Both letter cases are accepted as hex digits, and '+' becomes a blank while %2B yields a
    // real plus. In "%%41" the first percent sign takes "%4" as its digits, so the whole input is
    // refused. The NUL row needs an explicit length, as a plain literal would end there.
    const DecodeCase cases[] = {
        {"a+b%20c", true, "a b c"}, {"%4a", true, "J"},        {"%4A", true, "J"},
        {"100%", false, untouched}, {"%4", false, untouched},  {"%G1", false, untouched},
        {"%2B", true, "+"},         {"%00", true, std::string(1, '\0')}, {"", true, ""},
        {"%-1", false, untouched},  {"%%41", false, untouched}, {"caf%C3%a9", true, "caf\xC3\xA9"},
    };
    for (const DecodeCase& c : cases) {
        // Preset again for each row, so a partial result of a failed decode would be noticed.
        std::string out = untouched;
        EXPECT_EQ(c.ok, HttpUtils::urldecode(c.in, out)) << c.in;
        EXPECT_EQ(c.out, out) << c.in;
    }
}

TEST(UrlCoding, Encode) {
    // Encoding works byte by byte, so a two-byte UTF-8 character gives two escapes. A blank
    // becomes %20, not '+', and output digits are upper case.
    const std::pair<std::string, std::string> cases[] = {
        {"a b", "a%20b"}, {"-._~", "-._~"}, {"/", "%2F"}, {"+", "%2B"}, {"\xC3\xA9", "%C3%A9"},
        {"", ""}, {std::string(1, '\0'), "%00"}, {"AZaz09", "AZaz09"}, {"\xFF", "%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, HttpUtils::urlencode(c.first)) << c.first;
        std::string out = untouched;
        // The second overload must give the same text as the one returning a string.
        EXPECT_TRUE(HttpUtils::urlencode(c.first, out));
        EXPECT_EQ(c.second, out);
        // Decoding has to restore the input exactly, including NUL and bytes above 127.
        std::string back;
        ASSERT_TRUE(HttpUtils::urldecode(out, back));
        EXPECT_EQ(c.first, back);
    }
}

TEST(UrlCoding, HexDigitsAreUpperCaseOnly) {
    int v = -1;
    EXPECT_TRUE(HttpUtils::hexDigitToDecimalNumber('F', v));
    EXPECT_EQ(15, v);
    EXPECT_FALSE(HttpUtils::hexDigitToDecimalNumber('f', v));
    // The refused digit leaves the earlier 15 in place.
    EXPECT_EQ(15, v);
    unsigned char b = 0;
    // The two-digit decoder accepts lower case although the single-digit helper above does not. It
    // takes exactly two characters; one or three are refused.
    EXPECT_TRUE(HttpUtils::decodeCharacter("fe", b));
    EXPECT_EQ(0xFE, b);
    EXPECT_FALSE(HttpUtils::decodeCharacter("f", b));
    EXPECT_FALSE(HttpUtils::decodeCharacter("fee", b));
}

TEST(UrlParts, Extractors) {
    std::string out = untouched;
    // With the last argument true the leading slash is removed as well, so the root path "/"
    // becomes empty.
    EXPECT_TRUE(HttpUtils::extractPathFromUrl("telvo://self/", out, true));
    EXPECT_EQ("", out);
    EXPECT_TRUE(HttpUtils::extractPathFromUrl("telvo://self/a/b/", out, true));
    EXPECT_EQ("a/b", out);
    EXPECT_TRUE(HttpUtils::extractPathFromUrl("telvo://self/a/b/", out, false));
    EXPECT_EQ("/a/b", out);
    out = untouched;
    EXPECT_FALSE(HttpUtils::extractPathFromUrl("self/a", out, true));
    EXPECT_EQ(untouched, out);

    EXPECT_TRUE(HttpUtils::extractHostFromUrl("telvo://dev:1/x", out));
    EXPECT_EQ("dev", out);
    EXPECT_TRUE(HttpUtils::extractPrefixFromUrl("telvo://dev:1/x", out));
    EXPECT_EQ("telvo", out);
    EXPECT_TRUE(HttpUtils::extractParametersFromUrl("telvo://dev/x?a=1#f", out));
    EXPECT_EQ("a=1", out);

    // The base part keeps scheme, host and path. Port 8080, the query, the fragment and the
    // trailing slash are all dropped.
    EXPECT_TRUE(HttpUtils::extractBasePartFromUrl("http://dev:8080/a/?q=1#f", out));
    EXPECT_EQ("http://dev/a", out);
    out = untouched;
    EXPECT_FALSE(HttpUtils::extractBasePartFromUrl("no url", out));
    EXPECT_EQ(untouched, out);

    HttpUtils::stripPrefixFromUrl("telvo://dev/p", out);
    EXPECT_EQ("dev/p", out);
    // Without a "://" the text is handed back unchanged.
    HttpUtils::stripPrefixFromUrl("dev/p", out);
    EXPECT_EQ("dev/p", out);

    EXPECT_TRUE(HttpUtils::isHttps("https://x"));
    // The check is case-sensitive and needs the two slashes, as the last assertion shows.
    EXPECT_FALSE(HttpUtils::isHttps("HTTPS://x"));
    EXPECT_FALSE(HttpUtils::isHttps("http://x"));
    EXPECT_FALSE(HttpUtils::isHttps("https:x"));
}

TEST(UrlParts, ComposeAndMerge) {
    // Parts are joined as given: no slash is put between host and path, and port 0 is left out.
    EXPECT_EQ("devp", HttpUtils::makeUrl("dev", 0, "p", "", ""));
    EXPECT_EQ("dev:81/p?q#f", HttpUtils::makeUrl("dev", 81, "/p", "q", "f"));
    EXPECT_EQ("telvo://dev/p", HttpUtils::makeUrl("telvo", "dev", 0, "/p", "", ""));

    // Merging parses both queries into a map and writes it back, so names come out sorted, a later
    // value wins (a=1 becomes a=9), and "a" turns into "a=". The default port becomes explicit, as
    // in "dev:80". Values are not decoded, so %20 survives. Text that does not parse as a URL
    // simply gets '?' and the extra query appended.
    const struct {
        std::string url, extra, expected;
    } cases[] = {
        {"http://dev/p?b=2&a=1", "c=3&a=9", "http://dev:80/p?a=9&b=2&c=3"},
        {"telvo://dev/p", "", "telvo://dev/p"},
        {"not a url", "x=1", "not a url?x=1"},
        {"telvo://dev/p?a#frag", "b", "telvo://dev/p?a=&b=#frag"},
        {"https://dev/", "k=%20", "https://dev:443/?k=%20"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_TRUE(HttpUtils::mergeQueryString(c.url, c.extra, out));
        EXPECT_EQ(c.expected, out) << c.url;
    }
    EXPECT_EQ("An error occurred when retrieving x (no details available on this platform)",
              HttpUtils::formatSystemErrorString("x"));
}

struct QueryCase {
    std::string query;
    // Affects values; names stay as written, so "%61=1" is stored under "%61" even when this is
    // true.
    bool decode;
    Params expected;
};

TEST(QueryString, Pairs) {
    // A pair splits at its first '=', so "a=b=c" has the value "b=c". An empty piece between or
    // after '&' is stored under the empty name, and a repeated name keeps its last value.
    const QueryCase cases[] = {
        {"a=1&a=2", false, {{"a", "2"}}},
        {"a&b=", false, {{"a", ""}, {"b", ""}}},
        {"a=1&", false, {{"a", "1"}, {"", ""}}},
        {"a&&b", false, {{"a", ""}, {"", ""}, {"b", ""}}},
        {"=v", false, {{"", "v"}}},
        {"a=b=c", false, {{"a", "b=c"}}},
        {"n=a%2Bb+c", true, {{"n", "a+b c"}}},
        {"n=a%2Bb+c", false, {{"n", "a%2Bb+c"}}},
        {"%61=1", true, {{"%61", "1"}}},
        {"a&b=1", false, {{"a", ""}, {"b", "1"}}},  // '=' of a later pair is not the first pair's
    };
    for (const QueryCase& c : cases) {
        Params params;
        EXPECT_TRUE(HttpUtils::parseQueryString(c.query, params, c.decode)) << c.query;
        EXPECT_EQ(c.expected, params) << c.query;
    }
    // An empty query is reported as false and must not clear what the map already holds.
    Params kept{{"x", "1"}};
    EXPECT_FALSE(HttpUtils::parseQueryString("", kept, true));
    EXPECT_EQ((Params{{"x", "1"}}), kept);
}

// Each pair is searched for its '=' on its own, so a long query without one stays linear.
TEST(QueryString, LongQueryWithoutEqualsIsLinear) {
    // If each empty pair scanned on to the final '=', the work would be about 3000000 squared over
    // two, or 4.5 million million steps.
    const std::string query = std::string(3000000, '&') + "k=v";
    const auto started = std::chrono::steady_clock::now();
    Params params;
    EXPECT_TRUE(HttpUtils::parseQueryString(query, params, true));
    // A loose limit that slow machines still meet, on a clock that cannot be set back during the
    // test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The three million empty pairs share one empty name and collapse into a single entry.
    EXPECT_EQ((Params{{"", ""}, {"k", "v"}}), params);
}

// A value that does not decode is kept raw, and only the field's name reaches the log.
TEST(QueryString, UndecodableValueLogsNameOnly) {
    TELVO_LOG_HANDLE_NAME.useUnbufferedLog();
    telvo::test::ScopedCapture capture;
    Params params;
    // "%zz" has no hex digits, so decoding fails. Parsing still goes on to the next pair and
    // reports success overall.
    EXPECT_TRUE(HttpUtils::parseQueryString("password=s3cr%zzet&user=bob", params, true));
    EXPECT_EQ("s3cr%zzet", params["password"]);
    EXPECT_EQ("bob", params["user"]);
    EXPECT_TRUE(capture->contains("Could not URL decode value of field 'password'"));
    // Looks for the part before the bad escape, so a partly decoded value in the log would be
    // caught too.
    EXPECT_FALSE(capture->contains("s3cr"));

    Params post;
    // Lines from the query test above must not satisfy the checks for the form data.
    capture->clear();
    EXPECT_TRUE(HttpUtils::parsePostData("pin=12%3&n=1", "application/x-www-form-urlencoded", post));
    EXPECT_EQ("12%3", post["pin"]);
    EXPECT_TRUE(capture->contains("field 'pin'"));
    EXPECT_FALSE(capture->contains("12%3"));
}

// Field names are outside text: a line break in one cannot start a log line of its own, and one
// request logs a bounded number of warnings however many fields fail to decode.
TEST(QueryString, DecodeWarningsAreEscapedAndCapped) {
    TELVO_LOG_HANDLE_NAME.useUnbufferedLog();
    telvo::test::ScopedCapture capture;
    Params params;
    // The name holds a real line break and also the literal text \x0A. In the log the literal
    // backslash is doubled, so the two remain distinguishable.
    EXPECT_TRUE(HttpUtils::parseQueryString("x\r\nFAKE \\x0A=%zz", params, true));
    // Escaping applies to the log alone; the map key keeps its original bytes.
    EXPECT_EQ("%zz", params["x\r\nFAKE \\x0A"]);
    EXPECT_TRUE(capture->contains("field 'x\\x0D\\x0AFAKE \\\\x0A'"));
    for (const std::string& line : capture->lines()) {
        EXPECT_EQ(std::string::npos, line.find_first_of("\r\n")) << line;
    }

    std::string query;
    // Builds "f0=%&f1=%&" and so on. Each lone '%' lacks its two digits, which gives 1000
    // failures.
    for (int i = 0; i < 1000; ++i) query += "f" + std::to_string(i) + "=%&";
    const std::string post = query;
    capture->clear();
    EXPECT_TRUE(HttpUtils::parseQueryString(query, params, true));
    // Eight failures are logged by name, the other 1000 - 8 = 992 are summed up in one line, which
    // makes nine lines in all.
    EXPECT_EQ(8u, capture->count("Could not URL decode value of field"));
    EXPECT_TRUE(capture->contains("Could not URL decode the values of 992 more field(s)"));
    EXPECT_EQ(9u, capture->lines().size());

    capture->clear();
    Params fields;
    EXPECT_TRUE(HttpUtils::parsePostData(post, "application/x-www-form-urlencoded", fields));
    // The trailing '&' adds no empty entry in form data, whereas parseQueryString() stores one for
    // "a=1&".
    EXPECT_EQ(1000u, fields.size());
    EXPECT_EQ(8u, capture->count("Could not URL decode value of field"));
    EXPECT_TRUE(capture->contains("992 more field(s)"));
}

TEST(PostData, DecodesOnlyPlainFormType) {
    // A posted field replaces an entry of the same name that was already in the map.
    Params params{{"b", "old"}};
    EXPECT_TRUE(HttpUtils::parsePostData("a=x%20y&b=1", "application/x-www-form-urlencoded", params));
    EXPECT_EQ((Params{{"a", "x y"}, {"b", "1"}}), params);

    Params raw;
    // With a charset parameter behind the type the fields are still split, but their values stay
    // encoded.
    EXPECT_TRUE(HttpUtils::parsePostData("a=x%20y&b=1", "application/x-www-form-urlencoded; charset=UTF-8", raw));
    EXPECT_EQ((Params{{"a", "x%20y"}, {"b", "1"}}), raw);

    Params kept{{"k", "v"}};
    // An unsupported type is refused before the map is changed.
    EXPECT_FALSE(HttpUtils::parsePostData("a=1", "application/json", kept));
    EXPECT_EQ((Params{{"k", "v"}}), kept);

    Params plain;
    // Here a line break of CR and LF separates the fields, and %41 is not decoded.
    EXPECT_TRUE(HttpUtils::parsePostData("a=%41\r\nb=2", "text/plain", plain));
    EXPECT_EQ((Params{{"a", "%41"}, {"b", "2"}}), plain);
}

TEST(Validators, HostNames) {
    // Letters, digits, '-' and '.' pass, up to 253 characters, but a name made of dots alone does
    // not. Colons are refused, so a port must be split off first. The explicit length of 3 keeps
    // the NUL inside the string.
    const std::pair<std::string, bool> cases[] = {
        {"dev-1.example", true}, {"192.0.2.1", true}, {"a", true}, {std::string(253, 'a'), true},
        {std::string(254, 'a'), false}, {"", false}, {".", false}, {"..", false},
        {"../etc", false}, {"a/b", false}, {"a\\b", false}, {"a b", false}, {"a_b", false},
        {std::string("a\0b", 3), false}, {"h\xC3\xA9", false}, {"a:80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, HttpUtils::isSafeHostName(c.first)) << c.first;
}

// Link targets as a browser reads them: blanks and control characters around, tabs and line
// breaks inside, and the letter case of the scheme change nothing.
TEST(Validators, LinkTargets) {
    // A colon marks a scheme only if no '/', '?' or '#' comes before it, so "rel/a:b" is relative
    // and accepted. Accepted schemes in the table are telvo, http and https; others are refused.
    // Quotes, inner blanks and an inner NUL do not hide a scheme. The length 13 counts "java", the
    // NUL and "script:x".
    const std::pair<std::string, bool> cases[] = {
        {"telvo://self/help", true},     {"TELVO://dev/x", true},        {"https://h/p?a=1", true},
        {"http://h", true},              {"/rel?x=a:b", true},            {"rel/a:b", true},
        {"?q=javascript:x", true},       {"#frag:x", true},               {"", true},
        {"javascript:alert(1)", false},  {" javascript:x", false},        {"\x01\x1fjavascript:x", false},
        {"java\tscript:x", false},       {"java\nscript:x", false},       {"java\rscript:x", false},
        {"JAVASCRIPT:x", false},         {"data:text/html,x", false},     {"vbscript:x", false},
        {"file:///etc/passwd", false},   {"blob:x", false},               {"'javascript:x'", false},
        {"java script:x", false},        {std::string("java\0script:x", 13), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, HttpUtils::isAllowedLinkTarget(c.first)) << c.first;
}

TEST(Validators, PathComponents) {
    // Dots are refused when they are the whole name, as in "." and "..", but not inside or in
    // front of one. Both kinds of slash are refused on each platform, and blanks are allowed.
    const std::pair<std::string, bool> cases[] = {
        {"default", true}, {"skin v2", true}, {"de_DE", true}, {"a..b", true}, {".hidden", true},
        {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"a\\b", false},
        {std::string("a\0b", 3), false}, {"/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, HttpUtils::isSafePathComponent(c.first)) << c.first;
}

}  // namespace
