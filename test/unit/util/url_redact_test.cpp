// What redaction hides in URLs and texts that are logged or sent with a problem report: secret
// parameters by name, secrets inside URLs carried (encoded) in other URLs' parameters, and
// authorization credentials.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "util/url_redact.h"

namespace {

using telvo::redactText;
using telvo::redactUrl;

TEST(Redaction, SecretNames) {
    const struct {
        const char* name;
        bool secret;
    } cases[] = {
        {"session_key", true},  {"token", true},        {"access_token", true}, {"_form_token", true},
        {"secret", true},       {"client_secret", true}, {"Authorization", true}, {"proxy-authorization", true},
        {"password", true},     {"pwd", true},          {"acc%65ss_token", true}, {"sessionkey", false},
        {"url", false},         {"details", false},     {"retryUrl", false},    {"bypass", false},
        {"email", false},       {"lang", false},
    };
    for (const auto& c : cases) EXPECT_EQ(telvo::isSecretParameterName(c.name), c.secret) << c.name;
}

TEST(Redaction, UrlsHideSecretsAtEveryLevel) {
    const struct {
        const char* url;
        const char* logged;
    } cases[] = {
        // Token, secret and authorization parameters by name.
        {"telvo://self/invite/form?token=T0k3n&email=a%40b", "telvo://self/invite/form?token=***&email=a%40b"},
        {"telvo://d/x?client_secret=s&secret=t&a=1", "telvo://d/x?client_secret=***&secret=***&a=1"},
        {"telvo://d/x?authorization=Bearer%20abc", "telvo://d/x?authorization=***"},
        {"https://h/cb#access_token=abc&state=1", "https://h/cb#access_token=***&state=1"},
        // A URL carried encoded in a parameter: the error page of a failed fetch.
        {"telvo://self/show_error?event=1&details=telvo%3A%2F%2Fdev1%2Fx%3Fpassword%3Dsw0rd%26a%3D1",
         "telvo://self/show_error?event=1&details=telvo%3A%2F%2Fdev1%2Fx%3Fpassword%3D***%26a%3D1"},
        {"telvo://self/login/form?url=telvo%3A%2F%2Fdev%2Fp%3Fsession_key%3DK3y",
         "telvo://self/login/form?url=telvo%3A%2F%2Fdev%2Fp%3Fsession_key%3D***"},
        {"telvo://self/show_error?retryUrl=telvo%3A%2F%2Fself%2Finvite%2Fform%3Ftoken%3Dabc",
         "telvo://self/show_error?retryUrl=telvo%3A%2F%2Fself%2Finvite%2Fform%3Ftoken%3D***"},
        // Two levels: a URL in a URL in a URL, and a user:password part inside.
        {"telvo://self/a?u=telvo%3A%2F%2Fself%2Fb%3Fv%3Dtelvo%253A%252F%252Fd%252Fc%253Fpwd%253Dx",
         "telvo://self/a?u=telvo%3A%2F%2Fself%2Fb%3Fv%3Dtelvo%253A%252F%252Fd%252Fc%253Fpwd%253D***"},
        {"telvo://self/a?u=https%3A%2F%2Fann%3Ahunter2%40h%2F", "telvo://self/a?u=https%3A%2F%2Fann%3A***%40h%2F"},
        // A URL written unencoded in a value, and free text in a value.
        {"telvo://self/a?u=telvo://d/x?password=pw", "telvo://self/a?u=telvo://d/x?password=***"},
        {"telvo://self/log_jsonp?string=my%20password%3A%20swordfish%20ok",
         "telvo://self/log_jsonp?string=my%20password%3A%20***%20ok"},
        // Values without secrets stay as written, encoding included.
        {"telvo://self/show_error?details=telvo%3a%2f%2fdev1%2Fx%3Fa%3D1+b", "telvo://self/show_error?details=telvo%3a%2f%2fdev1%2Fx%3Fa%3D1+b"},
        {"telvo://d/x?a=%zz&b=1", "telvo://d/x?a=%zz&b=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactUrl(c.url), c.logged) << c.url;
}

TEST(Redaction, NestingIsBounded) {
    // Each level encodes the next URL once more; below the fourth the value is hidden whole.
    std::string url = "telvo://d/x?password=deepest";
    for (int level = 0; level < 6; ++level) {
        std::string encoded;
        for (unsigned char c : url) {
            if (std::isalnum(c)) {
                encoded += static_cast<char>(c);
            } else {
                static const char hex[] = "0123456789ABCDEF";
                encoded += '%';
                encoded += hex[c >> 4];
                encoded += hex[c & 15];
            }
        }
        url = "telvo://self/l" + std::to_string(level) + "?u=" + encoded;
    }
    const std::string logged = redactUrl(url);
    EXPECT_EQ(logged.find("deepest"), std::string::npos) << logged;
    EXPECT_NE(logged.find("***"), std::string::npos) << logged;
    EXPECT_EQ(0u, logged.find("telvo://self/l5?u=telvo%3A%2F%2Fself%2Fl4")) << logged;
}

TEST(Redaction, TextsHideCredentials) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Authorization: Bearer eyJhbGciOi.J9x_y-z", "Authorization: Bearer ***"},
        {"authorization=Basic dXNlcjpwYXNz; next", "authorization=Basic ***; next"},
        {"header Bearer abcdefghijkl sent", "header Bearer *** sent"},
        {"the bearer of news", "the bearer of news"},
        {"GET telvo://self/invite/form?token=abc&email=x ended", "GET telvo://self/invite/form?token=***&email=x ended"},
        {"secret=s3 and token: t0", "secret=*** and token: ***"},
        {"report telvo://self/show_error?details=telvo%253A%252F%252Fd%252Fx%253Fpassword%253Dp ended",
         "report telvo://self/show_error?details=telvo%253A%252F%252Fd%252Fx%253Fpassword%253D*** ended"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactText(c.in), c.out) << c.in;
}

}  // namespace
