/*
 * Checks how numeric codes become something a person can read: names, message types, error texts
 * and log lines. Error texts come in two forms, as HTML from detailedMessage and as plain text
 * with a separate list of links from errorText, and one test holds their headers together. The
 * tests share no state. Within a test the header and body strings are reused, so each check
 * belongs to the latest call above it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <sstream>

#include "base/event.h"

using telvo::Event;

// A code without a name is printed with its number, negative ones included, so it can still be
// traced in a log.
TEST(Event, Names) {
    EXPECT_STREQ("OK", Event::name(0));
    EXPECT_STREQ("QUERY_MODEL_NO_SUCH_REQUEST", Event::name(2000027));
    EXPECT_STREQ("CONFIGURATION_ERROR", Event::name(3000000));
    EXPECT_STREQ("UNKNOWN (1000029)", Event::name(1000029));
    EXPECT_STREQ("UNKNOWN (5)", Event::name(5));
    EXPECT_STREQ("UNKNOWN (-1)", Event::name(-1));
}

// The second argument is the fallback: 0x800E has no mapping and gives back 42, while the two
// mapped values ignore it. Exceptions without a name give a bare UNKNOWN, with no number.
TEST(Event, StatusAndExceptionMappings) {
    EXPECT_EQ(2000050, Event::event(0x8000, 42));
    EXPECT_EQ(1000028, Event::event(0x800D, 42));
    EXPECT_EQ(42, Event::event(0x800E, 42));
    EXPECT_STREQ("TP_E_NOT_READY", Event::exception(3));
    EXPECT_STREQ("TP_E_NO_QUERY_ID", Event::exception(11));
    EXPECT_STREQ("UNKNOWN", Event::exception(2));
    EXPECT_STREQ("UNKNOWN", Event::exception(12));
}

TEST(Event, Type) {
    // Columns are status, event code and expected type. An event code matters at 100, where 5
    // turns type 0 into 6, but not at 0, where 7 still gives type 1. Statuses with no type of
    // their own, such as -2 and 300, also end at 6.
    const int cases[][3] = {{100, 0, 0}, {100, 5, 6}, {99, 0, 1}, {0, 7, 1}, {101, 0, 2},
                            {200, 0, 3}, {201, 0, 4}, {-1, 0, 5},  {-2, 0, 6}, {300, 0, 6}};
    for (const auto& c : cases) EXPECT_EQ(c[2], telvo::type(c[0], c[1])) << c[0] << " " << c[1];
}

// After the two outputs come the email address, the support contact and the detail, and texts use
// what they need of them.
TEST(DetailedMessage, HeadersAndBodies) {
    std::string header, body;
    EXPECT_TRUE(telvo::detailedMessage(2000002, header, body, "", "", "foo"));
    EXPECT_EQ("Parameter Missing (2000002)", header);
    EXPECT_EQ("The parameter 'foo' was not specified in input.", body);

    telvo::detailedMessage(0, header, body, "", "", "");
    EXPECT_EQ("Internal Error (0)", header);
    EXPECT_EQ("An internal error occurred in the client software. See the log file for more information and please "
              "contact support",
              body);

    // This code has no text of its own and gets the general one, with the result of Event::name
    // inside. The support contact is inserted as markup, not escaped, so callers must pass
    // finished HTML.
    telvo::detailedMessage(1000030, header, body, "", "<a>s</a>", "");
    EXPECT_EQ("Unspecified error (1000030)", header);
    EXPECT_EQ("An unspecified error occurred in the client software: UNKNOWN (1000030). Please contact <a>s</a>.",
              body);

    telvo::detailedMessage(2000049, header, body, "", "", "");
    EXPECT_NE(std::string::npos, body.find("5566 (UDP)  and 5568 (TCP)")) << body;
    EXPECT_EQ(std::string::npos, body.find("WiFi"));

    telvo::detailedMessage(2000001, header, body, "", "", "");
    EXPECT_NE(std::string::npos, body.find("a web server"));

    telvo::detailedMessage(1000023, header, body, "", "", "h");
    EXPECT_NE(std::string::npos, body.find("<tt>http://www.example.com/</tt>"));
}

TEST(DetailedMessage, LinksCarryEncodedParameters) {
    std::string header, body;
    telvo::detailedMessage(1000101, header, body, "", "", "");
    // The reset changes state: the link leads to the login form, whose reset form carries the
    // form token, not to the reset itself.
    EXPECT_NE(std::string::npos, body.find("href=\"telvo://self/login/form?email=#reset\"")) << body;
    EXPECT_EQ(std::string::npos, body.find("self/reset")) << body;
    telvo::detailedMessage(1000101, header, body, "a&b@x.org", "", "telvo://host/p?q=1");
    EXPECT_NE(std::string::npos, body.find("telvo://self/login/form?email=a%26b%40x.org#reset\"")) << body;
    EXPECT_NE(std::string::npos,
              body.find("telvo://self/install/signup?email=a%26b%40x.org&url=telvo%3A%2F%2Fhost%2Fp%3Fq%3D1\""))
        << body;
}

TEST(DetailedMessage, TextIsHtmlEscaped) {
    std::string header, body;
    // Holds the five characters that HTML treats specially: both angle brackets, both kinds of
    // quote and the ampersand.
    const std::string evil = "<script>alert(\"x\")</script>&'";
    for (int code : {2000002, 2000029, 2000042, 1000023, 2000043, 7001}) {
        telvo::detailedMessage(code, header, body, "", "", evil);
        EXPECT_EQ(std::string::npos, body.find("<script>")) << code;
        EXPECT_EQ(std::string::npos, body.find("\"x\"")) << code;
        // The ampersand has to be replaced before the others, or &lt; would itself become
        // &amp;lt;.
        EXPECT_NE(std::string::npos, body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;")) << code;
    }
}

// The same texts as plain text for a page that escapes them: no markup, the links apart.
TEST(DetailedMessage, PlainTextAndLinks) {
    // The links pair a label with its target. The label also stands in the body word for word, so
    // a page can find the place where the link belongs.
    const struct {
        int code;
        const char* email;
        const char* detail;
        const char* body;
        std::vector<std::pair<std::string, std::string>> links;
    } cases[] = {
        {2000042, "", "<u>", "Could not parse the URL '<u>'.", {}},
        {2000002, "", "a&b", "The parameter 'a&b' was not specified in input.", {}},
        {1000101, "a&b@x.org", "",
         "You could not be logged on to the network. Please verify that you specified an email address and password "
         "that matches your profile on the central server Forgot your password? Or maybe you haven't created an "
         "account yet? Create account - it's free!",
         {{"Forgot your password", "telvo://self/login/form?email=a%26b%40x.org#reset"},
          {"Create account", "telvo://self/install/signup?email=a%26b%40x.org&url="}}},
        {2000005, "", "", "An error occurred when creating your certificate request. Please contact Support.",
         {{"Support", "telvo://self/prompt_submit_report"}}},
        {2000043, "", "telvo://self/x?a=1", "The request could not be completed as another request is already active. "
         "You may check status on (and abort) that request.", {{"check status on (and abort)", "telvo://self/x?a=1"}}},
    };
    for (const auto& c : cases) {
        const telvo::ErrorText text = telvo::errorText(c.code, c.email, "telvo://self/prompt_submit_report", c.detail);
        std::string header, body;
        // Called for its header alone; the HTML body differs from the plain one by design.
        telvo::detailedMessage(c.code, header, body, c.email, "", c.detail);
        EXPECT_EQ(text.header, header) << c.code;
        EXPECT_EQ(text.body, c.body) << c.code;
        EXPECT_EQ(text.links, c.links) << c.code;
    }
    // Without a support target the text still names it, but lists no link.
    EXPECT_TRUE(telvo::errorText(2000005, "", "", "").links.empty());
}

// The file is cut to its last part, and the bracketed context disappears when it is empty. The
// second argument changes meaning with the status: for -1 it is an event code, printed as
// TIME_OUT, and for 101 it is a count, printed as 4. An unknown status such as 300 is shown as a
// number together with the event name.
TEST(Message, ProgressLines) {
    telvo::ErrorInfo info;
    info.tsi = "1.2.3";
    info.file = "/src/a/task.cpp";
    info.line = 12;
    EXPECT_EQ("(1.2.3) Progress: 50% (task.cpp:12)", telvo::message(50, 0, info));
    info.context = {"ctx", "more"};
    EXPECT_EQ("(1.2.3) [ctx more] ERROR: TIME_OUT (task.cpp:12)", telvo::message(-1, 2000015, info));
    EXPECT_EQ("(1.2.3) [ctx more] RETRANS, no: 4 (task.cpp:12)", telvo::message(101, 4, info));
    EXPECT_EQ("(1.2.3) [ctx more] PROGRESS: '300': OK (task.cpp:12)", telvo::message(300, 0, info));
}

TEST(MicroInfo, GetAndPrint) {
    telvo::MicroInfo info;
    std::ostringstream empty;
    info.print(empty);
    EXPECT_EQ("", empty.str());
    // Key 5 is set before key 1, yet the output starts with 1: entries are printed in key order,
    // not in the order they were added.
    info[5] = "ab:cd";
    info[1] = "2.1";
    std::string v = "kept";
    // A missing key returns false and leaves the caller's string as it was.
    EXPECT_FALSE(info.getInfo(2, v));
    EXPECT_EQ("kept", v);
    EXPECT_TRUE(info.getInfo(1, v));
    EXPECT_EQ("2.1", v);
    std::ostringstream out;
    out << info;
    EXPECT_EQ(",microVERSION:2.1,microFP:ab:cd", out.str());
    // Key 9 has no label, so it is printed as a number. The copy is made afterwards and must
    // contain it.
    info[9] = "z";
    telvo::MicroInfo copy(info);
    std::ostringstream out2;
    copy.print(out2);
    EXPECT_EQ(",microVERSION:2.1,microFP:ab:cd,9:z", out2.str());
}
