/*
 * Tests the parsing of form data, from the splitting helpers up to whole request bodies. split()
 * cuts text at a delimiter, map_pairs() turns such pieces into keys and values, and
 * parse_post_data() picks the form, plain text or multipart rules from the content type. A table
 * of bodies drives the main test, with results flattened into plain maps for comparison. Other
 * tests bound the running time on large, repetitive input, and one measures peak heap use where a
 * sanitizer's allocator hooks are available.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' allocator interface (the compiler ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                                         void (*onFree)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

#include "case_name.h"
#include "util/parse_web_data.h"

namespace ParseWebData {
namespace {

using Headers = std::map<std::string, std::string>;
using Pieces = std::vector<std::string>;

// Field name -> (value, headers), for compact expectations.
using Expected = std::map<std::string, std::pair<std::string, Headers>>;

// Reduces each field to a value and a header map, types that compare with == and can be written as
// nested braces in the table.
Expected flatten(const WebDataMap& fields) {
    Expected out;
    for (const auto& f : fields) out[f.first] = {f.second.value, f.second.headers};
    return out;
}

TEST(Split, Pieces) {
    EXPECT_EQ((Pieces{"a", "b", "c"}), split("a--b----c", "--", false));
    // The four dashes are two delimiters in a row with an empty piece between them. The last
    // argument decides whether that piece is kept.
    EXPECT_EQ((Pieces{"a", "b", "", "c"}), split("a--b----c", "--", true));
    EXPECT_EQ((Pieces{""}), split("", "--", true));
    EXPECT_EQ((Pieces{}), split("", "--", false));
    EXPECT_EQ((Pieces{"a", ""}), split("a--", "--", true));
    EXPECT_EQ((Pieces{"", "a"}), split("--a", "--", true));
    EXPECT_EQ((Pieces{"a-b"}), split("a-b", "--", false));
    EXPECT_EQ((Pieces{"abc"}), split("abc", "", false));  // nothing to split at
}

// The search for a delimiter is linear in the text, also for a long delimiter that almost
// matches everywhere (a plain search compares most of the delimiter at every position).
TEST(Split, LongDelimiterStaysLinear) {
    // 4 MiB of text against a 256 KiB delimiter whose last byte never matches: comparing nearly
    // the whole delimiter at each position would take about 10^12 steps, far beyond the five
    // seconds allowed.
    const std::string text(4 << 20, 'a');
    const std::string delimiter = std::string(256 << 10, 'a') + "b";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ((Pieces{text}), split(text, delimiter, false));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ((Pieces{"x", "y"}), split("x" + delimiter + "y", delimiter, false));
    // The match from index 0 fails at its eighth character, but the real one starts at index 3,
    // inside the text already compared. Skipping past the failed attempt would miss it; the right
    // answer is "aab" before and "z" after.
    EXPECT_EQ((Pieces{"aab", "z"}), split("aabaabaabacz", "aabaabac", false));  // restarts inside a partial match
}

TEST(MapPairs, FirstWinsAndExtraPiecesDrop) {
    EXPECT_EQ((Headers{{"a", "b"}}), map_pairs("a=b=c", "&", "="));
    // The empty pieces around && and after the last & are skipped, b has no equals sign and gets
    // an empty value, and the second a does not replace the first.
    EXPECT_EQ((Headers{{"a", "1"}, {"b", ""}}), map_pairs("a=1&&b&a=2&", "&", "="));
    EXPECT_EQ((Headers{{"content-type", "multipart/form-data"}, {"boundary", "xyz"}}),
              map_pairs("content-type=multipart/form-data; boundary=xyz", "; ", "="));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer allocators report every allocation, which gives the peak of the heap in use
// during one call.
class HeapPeak {
public:
    HeapPeak() {
        // The hooks are plain functions with no object to point at, so the counters are static and
        // shared by all instances. They are reset here for a fresh measurement, which also means
        // that two instances must not overlap.
        current_ = 0;
        peak_ = 0;
        __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    }
    ~HeapPeak() { __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr); }
    std::size_t peak() const { return static_cast<std::size_t>(peak_.load()); }

private:
    // Signed: memory allocated before the hooks were installed may be freed while they are.
    static void onMalloc(const volatile void*, std::size_t size) {
        const int64_t now = current_ += static_cast<int64_t>(size);
        int64_t seen = peak_.load();
        // Raises the peak and never lowers it. A failed exchange reloads seen, so the loop ends as
        // soon as another thread has stored a value at least as high.
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
    }
    static void onFree(const volatile void* p) {
        // The hook receives just the pointer, so the size has to be asked of the allocator.
        current_ -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
    }
    static std::atomic<int64_t> current_;
    static std::atomic<int64_t> peak_;
};
std::atomic<int64_t> HeapPeak::current_{0};
std::atomic<int64_t> HeapPeak::peak_{0};
#endif

// Only the key and the value of a pair are kept: a body made of nothing but '=' costs about its
// own size, not a string object per delimiter.
TEST(MapPairs, UnusedPiecesCostNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string body(4 << 20, '=');
    std::size_t peak = 0;
    // Declared outside the measured block so that the result can be checked after the peak is
    // read. The body is allocated before counting starts, so the limit of three times its size
    // covers what map_pairs itself uses.
    ParameterMap pairs;
    {
        HeapPeak heap;
        pairs = map_pairs(body, "&", "=");
        peak = heap.peak();
    }
    EXPECT_EQ((ParameterMap{{"", ""}}), pairs);
    EXPECT_LT(peak, 3 * body.size()) << "peak heap use " << peak;
#else
    GTEST_SKIP() << "measuring the heap's peak needs the sanitizer allocator (asan or tsan preset)";
#endif
}

// One request body with its content type. The ok flag is the expected return value, and expected
// lists the fields, which stay empty when the body is refused.
struct BodyCase {
    const char* name;
    std::string contentType;
    std::string body;
    bool ok;
    Expected expected;
};

// Must stay above formFixture: globals in one source file are initialised from top to bottom, and
// that initialiser reads this one through the default argument of lines().
const std::string crlf = "\r\n";

std::string lines(const std::vector<std::string>& ls, const std::string& end = crlf) {
    std::string out;
    for (const auto& l : ls) out += l + end;
    return out;
}

// A text field and a file of two lines. The line break between line1 and line2 belongs to the
// value, while the one before the next delimiter does not, so the value ends at line2.
const std::string formFixture = lines({
    "--B",
    "Content-Disposition: form-data; name=\"a\"",
    "",
    "hello",
    "--B",
    "Content-Disposition: form-data; name=\"f\"; filename=\"t.txt\"",
    "Content-Type: text/plain",
    "",
    "line1",
    "line2",
    "--B--",
});

// The content type is matched exactly, including its case and the blank after the semicolon, and a
// boundary may have at most 70 bytes. Plain text is split at CRLF only: "a=1\nb=2" is one piece,
// which the equals signs cut into a, "1\nb" and 2, and the third is dropped.
std::vector<BodyCase> bodyCases() {
    const Headers none;
    // In the multipart rows a part without a name is filed under the empty name, and the first
    // part of a given name wins. Header lines may end in a bare line feed, but the break after a
    // delimiter must be CRLF to be removed. With bare line feeds throughout, the part starts with
    // what reads as an empty header line, so its real headers end up in the value.
    return {
        {"form", "application/x-www-form-urlencoded", "a=1&b=&c&a=2&&x=y=z", true,
         {{"a", {"1", none}}, {"b", {"", none}}, {"c", {"", none}}, {"x", {"y", none}}}},
        {"form keeps escapes", "application/x-www-form-urlencoded", "a=%41", true, {{"a", {"%41", none}}}},
        {"form with charset", "application/x-www-form-urlencoded; charset=UTF-8", "a=1", true,
         {{"a", {"1", none}}}},
        {"plain", "text/plain", "a=1\r\nb=2", true, {{"a", {"1", none}}, {"b", {"2", none}}}},
        {"plain bare line feed", "text/plain", "a=1\nb=2", true, {{"a", {"1\nb", none}}}},
        {"other case", "Multipart/Form-Data; boundary=x", "", false, {}},
        {"no blank after semicolon", "multipart/form-data;boundary=x", "", false, {}},
        {"json", "application/json", "{}", false, {}},
        {"empty type", "", "a=1", false, {}},
        {"no boundary", "multipart/form-data", formFixture, false, {}},
        {"multipart", "multipart/form-data; boundary=B", formFixture, true,
         {{"a", {"hello", {{"name", "a"}, {"type", "form-data"}}}},
          {"f",
           {"line1\r\nline2",
            {{"name", "f"}, {"filename", "t.txt"}, {"type", "form-data"}, {"Content-Type", "text/plain"}}}}}},
        {"quoted boundary keeps quotes", "multipart/form-data; boundary=\"B\"",
         lines({"--\"B\"", "Content-Disposition: form-data; name=a", "", "v", "--\"B\"--"}), true,
         {{"a", {"v", {{"name", "a"}, {"type", "form-data"}}}}}},
        {"header lines with bare line feeds", "multipart/form-data; boundary=B",
         "--B\r\nContent-Disposition: form-data; name=a\n\nv\r\n--B--\r\n", true,
         {{"a", {"v", {{"name", "a"}, {"type", "form-data"}}}}}},
        {"bare line feeds throughout", "multipart/form-data; boundary=B",
         lines({"--B", "Content-Disposition: form-data; name=a", "", "v", "--B",
                "Content-Disposition: form-data; name=b", "", "w", "--B--"},
               "\n"),
         true,
         {{"", {"Content-Disposition: form-data; name=a\n\nv\n", {{"name", ""}}}}}},
        {"no disposition, lower-case disposition", "multipart/form-data; boundary=B",
         lines({"--B", "X-Other: 1", "", "first", "--B", "content-disposition: form-data; name=z", "",
                "second", "--B--"}),
         true, {{"", {"first", {{"X-Other", "1"}, {"name", ""}}}}}},
        {"same name twice", "multipart/form-data; boundary=B",
         lines({"--B", "Content-Disposition: form-data; name=n", "", "1", "--B",
                "Content-Disposition: form-data; name=n", "", "2", "--B--"}),
         true, {{"n", {"1", {{"name", "n"}, {"type", "form-data"}}}}}},
        {"filename with equals", "multipart/form-data; boundary=B",
         lines({"--B", "Content-Disposition: form-data; name=\"f\"; filename=\"a=b.txt\"", "", "x", "--B--"}),
         true, {{"f", {"x", {{"name", "f"}, {"filename", "a"}, {"type", "form-data"}}}}}},
        {"closing delimiter without line break", "multipart/form-data; boundary=B",
         lines({"--B", "Content-Disposition: form-data; name=a", "", "v"}) + "--B--", true,
         {{"a", {"v", {{"name", "a"}, {"type", "form-data"}}}}, {"", {"", {{"--", ""}, {"name", ""}}}}}},
        {"preamble is a part", "multipart/form-data; boundary=B",
         "preamble\r\n" + lines({"--B", "Content-Disposition: form-data; name=a", "", "v", "--B--"}), true,
         {{"", {"", {{"preamble", ""}, {"name", ""}}}}, {"a", {"v", {{"name", "a"}, {"type", "form-data"}}}}}},
        {"no delimiter at all", "multipart/form-data; boundary=B", "Content-Disposition: form-data; name=a\r\n\r\nv",
         true, {{"a", {"v", {{"name", "a"}, {"type", "form-data"}}}}}},
        {"header value of quotes only", "multipart/form-data; boundary=B",
         lines({"--B", "Content-Disposition: form-data; name=q", "X: \"\"\"", "", "v", "--B--"}), true,
         {{"q", {"v", {{"name", "q"}, {"type", "form-data"}, {"X", ""}}}}}},
        {"empty multipart body", "multipart/form-data; boundary=B", "", true, {}},
        {"boundary of 70 bytes", "multipart/form-data; boundary=" + std::string(70, 'b'),
         lines({"--" + std::string(70, 'b'), "Content-Disposition: form-data; name=a", "", "v",
                "--" + std::string(70, 'b') + "--"}),
         true, {{"a", {"v", {{"name", "a"}, {"type", "form-data"}}}}}},
        {"boundary over 70 bytes", "multipart/form-data; boundary=" + std::string(71, 'b'),
         lines({"--" + std::string(71, 'b'), "Content-Disposition: form-data; name=a", "", "v",
                "--" + std::string(71, 'b') + "--"}),
         false, {}},
    };
}

class Bodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(Bodies, Fields) {
    const BodyCase& c = GetParam();
    WebDataMap fields;
    // The fields are compared even when parsing is refused, which checks that a refusal leaves
    // nothing behind.
    EXPECT_EQ(c.ok, parse_post_data(c.body, c.contentType, fields));
    EXPECT_EQ(c.expected, flatten(fields));
}

// The last argument builds each test's name from its row, so a failure points to the case and not
// just to an index.
INSTANTIATE_TEST_SUITE_P(Table, Bodies, ::testing::ValuesIn(bodyCases()),
                         telvo::test::caseName<BodyCase>);

TEST(Sanitize, OneLineBreakEachEnd) {
    // One CRLF goes from each end: the first part keeps its inner pair, and "\r\n" becomes empty
    // but stays in the list. A part starting with "--\r\n" is what follows a closing delimiter and
    // is removed, whereas a bare "--" or a lone line feed is left as it is.
    Pieces parts{"\r\n\r\nx\r\n\r\n", "--\r\nepilogue", "\r\n", "y", "--", "\n"};
    ParseMultipartFormData::sanitize_parts(parts);
    EXPECT_EQ((Pieces{"\r\nx\r\n", "", "y", "--", "\n"}), parts);
}

// A body made of nothing but closing delimiters must cost linear time, not one list shift per part.
TEST(Sanitize, ManyClosingPartsStayLinear) {
    std::string body;
    // Every repetition yields a part "--\r\n" that has to be removed, leaving only the field added
    // after the loop.
    for (int i = 0; i < 200000; ++i) body += "--B--\r\n";
    body += "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
    const auto started = std::chrono::steady_clock::now();
    WebDataMap fields;
    ASSERT_TRUE(parse_post_data(body, "multipart/form-data; boundary=B", fields));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Checked before the lookup, because operator[] would add a missing key.
    ASSERT_EQ(1u, fields.size());
    EXPECT_EQ("v", fields["a"].value);
}

TEST(GetData, FormRules) {
    WebDataMap fields;
    // A query string follows the same rules as a form body, so the first of two equal names is
    // kept.
    EXPECT_TRUE(parse_get_data("a=1&a=2&b", fields));
    EXPECT_EQ("1", fields["a"].value);
    EXPECT_EQ("", fields["b"].value);
}

}  // namespace
}  // namespace ParseWebData
