// The post-data helper: header blocks cut off only where there is one, the receiver's statuses,
// and the parsed fields joining the query's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "app/client/impl/http_post/post_data_receiver_helper.h"
#include "app/client/impl/request_handler/post_data_receiver_interface.h"
#include "base/log.h"
#include "support/log_capture.h"

namespace telvo::test {
namespace {

// Hands out one body the way the library's receiver does (C heap buffers), or a status.
class FakeReceiver : public PostDataReceiverInterface {
public:
    // A non-zero status stands for a request without a usable body: receivePostData then returns
    // that status and writes none of its three outputs.
    FakeReceiver(std::string body, std::string mimeType, int status = 0)
        : body_(std::move(body)), mimeType_(std::move(mimeType)), status_(status) {}
    int receivePostData(char** data, size_t& length, char** contentType) override {
        if (status_ != 0) return status_;
        *data = static_cast<char*>(std::malloc(body_.size() + 1));
        // Only length bytes are filled. The spare byte keeps the allocation above zero for an
        // empty body but is not set to NUL, so a reader has to go by length. The fake keeps no
        // pointer to either buffer, which leaves releasing them with free to the receiving side.
        std::memcpy(*data, body_.data(), body_.size());
        length = body_.size();
        *contentType = strdup(mimeType_.c_str());
        return 0;
    }
    bool isPostRequest() override { return true; }
    // Follows the status, so both ways of asking whether there is a body agree.
    bool isPostRequestWithData() override { return status_ == 0; }

private:
    std::string body_, mimeType_;
    int status_;
};

TEST(StripHeader, OnlyARealHeaderBlockIsCut) {
    // The blank line after the part's field must not be taken for the end of a header block: the
    // body starts with a boundary line, which is neither a request line nor a field.
    const std::string multipart =
        "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--xyz--\r\n";
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        // Compared only where ok is true. The empty strings in the refused rows are never looked
        // at.
        std::string after;
    } cases[] = {
        {"one line", "a=1&b=2", true, "a=1&b=2"},
        {"one line with a line end", "a=1&b=2\n", true, "a=1&b=2\n"},
        {"empty", "", true, ""},
        {"header fields, CRLF", "Content-Type: x\r\nContent-Length: 3\r\n\r\na=1", true, "a=1"},
        {"request line", "POST /install/execute HTTP/1.1\r\nHost: self\r\n\r\na=1", true, "a=1"},
        {"LF then CRLF", "Host: h\n\r\na=1", true, "a=1"},
        {"only the first blank line ends it", "Host: h\n\na=1\n\nb=2", true, "a=1\n\nb=2"},
        {"folded field", "X-Long: a\r\n b\r\n\r\nz=1", true, "z=1"},
        {"multipart without a header block", multipart, true, multipart},
        {"header block without its end", "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: x\r\n", false, ""},
        {"header block broken off", "POST / HTTP/1.1\r\nHost: h\r\nthis is no field\r\n\r\na=1", false, ""},
        // Text that only looks like fields is the body itself.
        {"text/plain note", "Note: call me\r\nafter six\r\n", true, "Note: call me\r\nafter six\r\n"},
        {"text/plain one field-like line", "Subject: x\n", true, "Subject: x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // stripHeader edits its argument in place, so each case works on a copy and c.body stays
        // available for the comparison.
        std::string body = c.body;
        EXPECT_EQ(c.ok, PostDataReceiverHelper::stripHeader(body));
        // A refusal must leave the body as it was, not half cut.
        EXPECT_EQ(c.ok ? c.after : c.body, body);
    }
}

TEST(ReceiveAndParse, ResultsAndFields) {
    struct Case {
        const char* name;
        FakeReceiver receiver;
        // A receiver status comes back unchanged (7 in, 7 out). The helper's own results here are
        // 4 for an empty MIME type and 5 for a header block that never ends.
        int result;
        std::map<std::string, std::string> fields;  // after the call; "q" came from the query
    } cases[] = {
        {"no body", FakeReceiver("", "", 7), 7, {{"q", "1"}, {"a", "query"}}},
        {"empty MIME type", FakeReceiver("a=1", ""), 4, {{"q", "1"}, {"a", "query"}}},
        {"url-encoded", FakeReceiver("a=x%20y&b=2", "application/x-www-form-urlencoded"), 0,
         {{"q", "1"}, {"a", "x y"}, {"b", "2"}}},
        {"one line with a line end", FakeReceiver("a=2\n", "application/x-www-form-urlencoded"), 0,
         {{"q", "1"}, {"a", "2\n"}}},
        {"with a header block",
         FakeReceiver("Content-Type: application/x-www-form-urlencoded\r\n\r\nb=3", "application/x-www-form-urlencoded"),
         0, {{"q", "1"}, {"a", "query"}, {"b", "3"}}},
        {"multipart", FakeReceiver("--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfirst\r\n--xyz--\r\n",
                                   "multipart/form-data; boundary=xyz"),
         0, {{"q", "1"}, {"a", "first"}}},
        {"header without end", FakeReceiver("POST / HTTP/1.1\r\nHost: h\r\n", "application/x-www-form-urlencoded"), 5,
         {{"q", "1"}, {"a", "query"}}},
    };
    // Not const, because the helper takes a pointer to a mutable receiver. The receiver lives in
    // the table and so outlasts the helper.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The query already holds "a", so the rows show which side wins: a body with a=x%20y turns
        // "query" into "x y", while "q" survives. In the failing rows both entries must stay as
        // they are.
        std::map<std::string, std::string> parameters = {{"q", "1"}, {"a", "query"}};
        PostDataReceiverHelper helper(&c.receiver);
        EXPECT_EQ(c.result, helper.receiveAndParsePostData(parameters));
        EXPECT_EQ(c.fields, parameters);
    }
}

TEST(ReceiveAndParse, BodyIsNeverLogged) {
    Log::enableString("*.all", __FILE__, __LINE__);
    ScopedCapture log;
    // The body is 8 + 1 + 15 = 24 bytes, the size expected in the log line below.
    FakeReceiver receiver("user=ann&password=s3cret", "application/x-www-form-urlencoded");
    std::map<std::string, std::string> parameters;
    PostDataReceiverHelper helper(&receiver);
    ASSERT_EQ(0, helper.receiveAndParsePostData(parameters));
    EXPECT_EQ("s3cret", parameters["password"]);
    // These two lines prove that the capture sees the helper's output. Without them the check for
    // the absent password would also pass with logging switched off.
    EXPECT_TRUE(log->contains("Got POST request of size 24 and MIME type application/x-www-form-urlencoded"));
    EXPECT_TRUE(log->contains("Parsed post data into map with 2 entries"));
    EXPECT_FALSE(log->contains("s3cret"));
}

TEST(ParseQueryString, DecodesOnRequest) {
    std::map<std::string, std::string> parameters;
    // The last argument asks for decoding. %20 becomes a space, while %zz has no hex digits and is
    // kept as it stands without failing the call.
    EXPECT_TRUE(PostDataReceiverHelper::parseQueryString("a=x%20y&b=%zz", parameters, true));
    EXPECT_EQ("x y", parameters["a"]);
    EXPECT_EQ("%zz", parameters["b"]);
}

}  // namespace
}  // namespace telvo::test
