// The synchronous HTTP client against the simulated portal: HTTPS verified through the CA
// bundle of the user data directory, redirects, the size cap and the time limit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "peers/portal/portal_suite.h"
#include "util/http_client/curl/sync_http_client.h"

namespace telvo::test {
namespace {

class HttpClientTest : public PortalSuite {
protected:
    static HttpRequest post(const std::string& url, const std::string& body) {
        HttpRequest request;
        request.url = url;
        request.method = "POST";
        request.httpsOnly = true;
        request.setUrlEncodedData(body);
        return request;
    }
};

TEST_F(HttpClientTest, PostReachesThePortalAndReturnsItsAnswer) {
    auto response = SyncHttpClient::httpRequest(post(portal_->url("/service/signup"), "email=a%40b.example&password=pw"));
    ASSERT_TRUE(response);
    EXPECT_EQ(200, response->status);
    EXPECT_EQ("0\nAccount created, check your mail\n", response->body);
    EXPECT_EQ("text/plain", response->contentType);
    // No Last-Modified header: the library reports -1.
    ASSERT_TRUE(response->lastModified);
    EXPECT_EQ(-1, *response->lastModified);
    auto seen = portal_->requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POST", seen[0].method);
    EXPECT_EQ("email=a%40b.example&password=pw", seen[0].body);
}

TEST_F(HttpClientTest, EmptyBodyIsAGetAndErrorStatusesAreResponses) {
    HttpRequest request;
    request.url = portal_->url("/no/such/page");
    request.method = "POST";
    auto response = SyncHttpClient::httpRequest(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(404, response->status);
    EXPECT_EQ("not found", response->body);
    auto seen = portal_->requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("GET", seen[0].method);
}

TEST_F(HttpClientTest, OutputStreamReceivesTheBody) {
    portal_->script(R"({"/bundle.zip": {"size": 70000, "chunked": true}})");
    HttpRequest request;
    request.url = portal_->url("/bundle.zip");
    auto stream = std::make_shared<std::ostringstream>();
    request.outputStream = stream;
    auto response = SyncHttpClient::httpRequest(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(200, response->status);
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(std::string(70000, 'x'), stream->str());
}

// A 307 answer makes the client post the same body again: to https it may, to http never.
TEST_F(HttpClientTest, PasswordPostFollowsHttpsRedirectsOnly) {
    TempDir plainState;
    SimPortal::Options plainOptions;
    plainOptions.plain = true;
    SimPortal plain(plainState.path(), plainOptions);

    portal_->script(R"({"/moved": {"redirect": ")" + portal_->url("/service/signup") + R"("}})");
    auto followed = SyncHttpClient::httpRequest(post(portal_->url("/moved"), "email=a%40b.example&password=pw"));
    ASSERT_TRUE(followed);
    EXPECT_EQ(200, followed->status);
    auto seen = portal_->requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("/service/signup", seen[1].path);
    EXPECT_EQ("email=a%40b.example&password=pw", seen[1].body);

    portal_->script(R"({"/moved": {"redirect": ")" + plain.url("/service/signup") + R"("}})");
    EXPECT_FALSE(SyncHttpClient::httpRequest(post(portal_->url("/moved"), "email=a%40b.example&password=pw")));
    EXPECT_TRUE(plain.requests().empty()) << "the password went out in clear";

    // A request that carries no secret (a download) may be sent to http, so the refusal above
    // comes from the https-only rule and not from the plain server being unreachable.
    HttpRequest download;
    download.url = portal_->url("/moved");
    auto downloaded = SyncHttpClient::httpRequest(download);
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(1u, plain.requests().size());

    // Nor may a password request start out in clear.
    EXPECT_FALSE(SyncHttpClient::httpRequest(post(plain.url("/service/signup"), "password=pw")));
    EXPECT_EQ(1u, plain.requests().size());
}

TEST_F(HttpClientTest, RedirectChainsAreBounded) {
    portal_->script(R"({"/loop": {"redirect": ")" + portal_->url("/loop") + R"("}})");
    EXPECT_FALSE(SyncHttpClient::httpRequest(post(portal_->url("/loop"), "a=b")));
    EXPECT_EQ(static_cast<size_t>(SyncHttpClient::kMaxRedirects + 1), portal_->requests().size());
}

TEST(SameOrigin, SchemeHostAndPort) {
    struct Case {
        const char* from;
        const char* to;
        bool same;
    } cases[] = {
        {"https://portal.example/a", "https://portal.example/b?c=d", true},
        {"https://portal.example/a", "HTTPS://Portal.Example:443/b", true},
        {"http://portal.example:80/a", "http://portal.example/b", true},
        {"https://portal.example/a", "http://portal.example/a", false},
        {"https://portal.example/a", "https://portal.example:8443/a", false},
        {"https://portal.example/a", "https://evil.example/a", false},
        {"https://portal.example/a", "https://portal.example.evil.example/a", false},
        {"https://portal.example/a", "https://portal.example@evil.example/a", false},
        {"https://portal.example/a", "not a url", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.same, SyncHttpClient::sameOrigin(c.from, c.to)) << c.from << " -> " << c.to;
    }
}

// A request limited to its origin follows redirects within it (a 307 re-posts the body), and
// refuses one to another port or scheme before anything is sent there; a request that follows
// none refuses even one within its origin.
TEST_F(HttpClientTest, RedirectsWithinTheOriginOnly) {
    SimPortal other(state_->path());  // the same name and CA on another port; requests land in the same log
    auto request = [](const std::string& url, HttpRequest::Redirects redirects) {
        HttpRequest r = post(url, "email=a%40b.example");
        r.httpsOnly = false;
        r.redirects = redirects;
        return r;
    };
    portal_->script(R"({"/moved": {"redirect": ")" + portal_->url("/service/signup") + R"("}})");
    auto followed = SyncHttpClient::httpRequest(request(portal_->url("/moved"), HttpRequest::Redirects::sameOrigin));
    ASSERT_TRUE(followed);
    EXPECT_EQ("0\nAccount created, check your mail\n", followed->body);
    auto seen = portal_->requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("email=a%40b.example", seen[1].body);

    portal_->clearRequests();
    EXPECT_FALSE(SyncHttpClient::httpRequest(request(portal_->url("/moved"), HttpRequest::Redirects::none)));
    EXPECT_EQ(1u, portal_->requests().size());

    portal_->clearRequests();
    portal_->script(R"({"/moved": {"redirect": ")" + other.url("/service/signup") + R"("}})");
    EXPECT_FALSE(SyncHttpClient::httpRequest(request(portal_->url("/moved"), HttpRequest::Redirects::sameOrigin)));
    EXPECT_EQ(1u, portal_->requests().size());
    // The same redirect is followed without the rule: the refusal above is the rule's.
    EXPECT_TRUE(SyncHttpClient::httpRequest(request(portal_->url("/moved"), HttpRequest::Redirects::any)));
    EXPECT_EQ(3u, portal_->requests().size());

    portal_->clearRequests();
    portal_->script(R"({"/loop": {"redirect": ")" + portal_->url("/loop") + R"("}})");
    EXPECT_FALSE(SyncHttpClient::httpRequest(request(portal_->url("/loop"), HttpRequest::Redirects::sameOrigin)));
    EXPECT_EQ(static_cast<size_t>(SyncHttpClient::kMaxSameOriginRedirects + 1), portal_->requests().size());
}

// The cap holds whether or not the server announces the length.
TEST_F(HttpClientTest, DownloadsAboveTheSizeCapFail) {
    struct Case {
        const char* name;
        bool chunked;
        int size;
        bool accepted;
    } cases[] = {
        {"announced, within", false, 50000, true},
        {"announced, above", false, 300000, false},
        {"chunked, within", true, 50000, true},
        {"chunked, above", true, 300000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        portal_->script(std::string(R"({"/big": {"size": )") + std::to_string(c.size) +
                        (c.chunked ? R"(, "chunked": true}})" : "}}"));
        HttpRequest request;
        request.url = portal_->url("/big");
        request.maxFileSize = 100000;
        auto response = SyncHttpClient::httpRequest(request);
        EXPECT_EQ(c.accepted, response.has_value());
        if (response) {
            EXPECT_EQ(static_cast<size_t>(c.size), response->body.size());
        }
    }
}

TEST_F(HttpClientTest, TransferStopsAtTheTimeLimit) {
    portal_->script(R"({"/slow": {"size": 1000, "stall": 60}})");
    HttpRequest request;
    request.url = portal_->url("/slow");
    request.timeoutMs = 1500;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SyncHttpClient::httpRequest(request));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Without a time limit of its own a stalled transfer still ends: after 15 s below 1 byte/s.
TEST_F(HttpClientTest, StalledTransferIsAborted) {
    portal_->script(R"({"/slow": {"size": 1000, "stall": 60}})");
    HttpRequest request;
    request.url = portal_->url("/slow");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SyncHttpClient::httpRequest(request));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(14));
    EXPECT_LT(took, std::chrono::seconds(40));
}

TEST_F(HttpClientTest, ServerCertificateForAnotherHostIsRefused) {
    SimPortal::Options options;
    options.host = "other.localhost";
    SimPortal other(state_->path(), options);  // same CA, certificate names other.localhost only
    const std::string path = ":" + std::to_string(other.port()) + "/service/signup";
    EXPECT_FALSE(SyncHttpClient::httpRequest(post("https://portal.localhost" + path, "password=pw")));
    auto right = SyncHttpClient::httpRequest(post("https://other.localhost" + path, "password=pw"));
    ASSERT_TRUE(right);
    EXPECT_EQ(200, right->status);
}

// Each call has its own handle; calls from several threads at once all get their own answer.
TEST_F(HttpClientTest, ConcurrentRequests) {
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            auto response = SyncHttpClient::httpRequest(
                post(portal_->url("/service/signup"), "email=user" + std::to_string(i) + "%40b.example"));
            if (response && response->status == 200) ++answered;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(4, answered.load());
    EXPECT_EQ(4u, portal_->requests().size());
}

// Without the test CA in the bundle the library installs its built-in bundle and still verifies:
// the portal is refused rather than trusted blindly.
TEST_F(HttpClientTest, UntrustedServerIsRefused) {
    TempDir otherHome;
    Environment::accessInstance(false)->setTelvoUserDataDir(otherHome.path());
    auto response = SyncHttpClient::httpRequest(post(portal_->url("/service/signup"), "password=pw"));
    Environment::accessInstance(false)->setTelvoUserDataDir(home());
    EXPECT_FALSE(response);
    EXPECT_TRUE(fs::exists(otherHome.path() + "/roots/cacert.pem"));
    EXPECT_TRUE(portal_->requests().empty());
}

}  // namespace
}  // namespace telvo::test
