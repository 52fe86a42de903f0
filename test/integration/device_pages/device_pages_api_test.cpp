// telvoFetchUrl of device pages, end to end. The local device 127.0.0.2 (pre-shared-key path)
// announces the location of its driver bundle, which Python's http.server serves on loopback;
// the bundle demands the session key. The remote device 127.0.0.1 (through the simulated
// basestation) announces none, and nothing serves the default location: its pages come from the
// library's built-in default driver. The remote device 127.0.0.3 (behind a basestation of its own
// on that address) announces in its handshake where its driver is served and its version: the
// library downloads that driver from the location the connection carried.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "base/event.h"
#include "comm/local_connection/discovery_utility.h"
#include "peers/basestation/basestation_relay.h"
#include "peers/common/peer_process.h"
#include "peers/common/udp_peer_loop.h"
#include "peers/device/device_data_phase.h"
#include "peers/device/device_handshake.h"
#include "peers/device/device_rpc.h"
#include "peers/local_device/local_data_phase.h"
#include "support/handshake_pki.h"
#include "support/scripted_device.h"
#include "support/loopback_only.h"
#include "support/user_profile.h"
#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"

namespace telvo {
namespace {

using peers::Bytes;
using peers::Datagram;
using peers::UdpEndpoint;

constexpr const char* kRemoteId = "127.0.0.1";
constexpr const char* kLocalId = "127.0.0.2";
constexpr const char* kAnnouncingId = "127.0.0.3";
constexpr const char* kPassword = "profile-secret";
constexpr const char* kProfile = "user1@example.com";
// The simulated local device is built with this pair in SetUpTestSuite, and SetUp gives the same
// pair to the session. Both sides have to agree, so change them together through these constants.
const char kKeyId[] = "abcdefghijklmnop";
const char kKey[] = "ABCDEFGHIJKLMNOP";

// One query definition feeds both driver bundles, the simulated devices and the RPC interface of
// JsonQueryAnswersAsTheRpcCall, so pages and devices agree on ids and parameter types. The
// description of times speaks of ten, but kAnswers makes it an echo: a=7 comes back as 7.
const char* const kQueries =
    "<utelvo_queries>"
    "<query id=\"258\" name=\"times\" description=\"Times ten\"><request><parameter name=\"a\" type=\"uint16\"/>"
    "</request><response><parameter name=\"a\" type=\"uint16\"/></response></query>"
    "<query id=\"259\" name=\"status.json\"><request><parameter name=\"a\" type=\"uint16\"/></request>"
    "<response format=\"json\"><parameter name=\"a\" type=\"uint16\"/></response></query>"
    "<query id=\"260\" name=\"sleepy.json\"><request><parameter name=\"a\" type=\"uint16\"/></request>"
    "<response format=\"json\"><parameter name=\"a\" type=\"uint16\"/></response></query>"
    "</utelvo_queries>";
// The first two queries return their parameter. sleepy.json gets no answer, which keeps a fetch
// pending long enough for the abort test.
const char* const kAnswers = "times echo\nstatus.json echo\nsleepy.json silent\n";
// The length is given because the data holds a zero byte: 8 signature bytes, the zero and the four
// letters of logo make 13. Built from the pointer alone, the string would stop after 8 bytes and
// the test would no longer show that binary bodies survive.
const std::string kLogo("\x89PNG\r\n\x1a\n\0logo", 13);

// A bundle directory zipped into `zip` (entries relative to the directory).
void zipDirectory(const std::string& dir, const std::string& zip) {
    // The script sits in single quotes for the shell, so it uses double quotes inside, and the
    // paths must hold no single quote. The line breaks are real because Python needs them for the
    // nested loops. Entries are named relative to the directory, so bundle/telvo/times.tpt is
    // stored as telvo/times.tpt.
    const std::string command = "/usr/bin/python3 -c 'import os,sys,zipfile\n"
                                "z=zipfile.ZipFile(sys.argv[2],\"w\")\n"
                                "for r,_,fs in os.walk(sys.argv[1]):\n"
                                " for f in fs:\n"
                                "  p=os.path.join(r,f); z.write(p,os.path.relpath(p,sys.argv[1]))\n"
                                "z.close()' '" +
                                dir + "' '" + zip + "'";
    // On failure ASSERT_EQ returns without a value, so this function has to stay void.
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

// Serves the files of a directory (query strings ignored, Last-Modified and 304 as http.server
// does them) on a loopback port it reports as "bundle port <n>"; each request's path is appended
// to the file named second.
const char* const kServer =
    "import functools,http.server,sys\n"
    "class H(http.server.SimpleHTTPRequestHandler):\n"
    " def log_message(self,*a): open(sys.argv[2],'a').write(self.path+'\\n')\n"
    "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),functools.partial(H,directory=sys.argv[1]))\n"
    "print('bundle port %d'%s.server_address[1],flush=True)\n"
    "s.serve_forever()\n";

// The precision limits the output to length characters, so the line need not end in a zero byte.
// The cast is needed because the * precision takes an int.
void printLine(const char* line, size_t length) { std::fprintf(stderr, "%.*s\n", static_cast<int>(length), line); }

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// The remote simulated device with the scripted application of these tests.
struct RemoteDevice : test::ScriptedDevice {
    // Both remote devices run the same queries and answers. What sets them apart, such as
    // certificate and announced driver, comes through the options.
    explicit RemoteDevice(peers::DeviceOptions options) : ScriptedDevice(std::move(options), kQueries, kAnswers) {}
};

// Holds its own copies of what a fetch returned, so a test can compare them after the library's
// buffers are freed.
struct Document {
    int status = -1;
    std::string body;
    std::string mime;
};

// The peers and the library are started once for the suite and kept in static members, while each
// test gets a fresh session and token. Drivers already downloaded stay in the shared home
// directory from one test to the next.
class DevicePagesApi : public ::testing::Test {
protected:
    // The order follows the ports, which become known at run time. The bundle server must be up
    // before a device can announce its URL, the devices before the relays that point at them, and
    // the basestations and the local device before the configuration that names their ports.
    // telvoStartup comes after the configuration is written.
    static void SetUpTestSuite() {
        home_ = new test::TempDir();
        const std::string bundle = home_->path() + "/bundle";
        test::writeText(bundle + "/telvo/utelvo_queries.xml", kQueries);
        test::writeText(bundle + "/telvo/times.tpt", "<p>${_RESPONSE.a} from @html(${_host})</p>");
        // Files under static are requested without that directory: this one is fetched as
        // logo.png.
        test::writeText(bundle + "/static/logo.png", kLogo);
        // With this flag the times page wants a session_key in its URL. The logo is still expected
        // without one, as StaticFileWithItsMimeType shows.
        test::writeText(bundle + "/manifest.json", "{\"manifest_version\": 2, \"require_session_key\": true}");
        // The zip step creates the archive file but not its directory, so www must exist first.
        std::filesystem::create_directories(home_->path() + "/www");
        zipDirectory(bundle, home_->path() + "/www/html_dd");
        // This bundle has no manifest and so demands no session key, which is why its page can be
        // fetched with a plain URL. Its template text differs from the other bundle's, so the test
        // can tell which driver rendered the page.
        const std::string announced = home_->path() + "/announced";
        test::writeText(announced + "/telvo/utelvo_queries.xml", kQueries);
        test::writeText(announced + "/telvo/times.tpt", "<p>announced ${_RESPONSE.a}</p>");
        zipDirectory(announced, home_->path() + "/www/announced_dd");
        // After -c the script sees www as argv[1] and the log file as argv[2]. It binds port 0 and
        // prints the port it was given, which server_->port() supplies to the URLs below.
        server_ = new peers::PeerProcess("/usr/bin/python3",
                                         {"-u", "-c", kServer, home_->path() + "/www", home_->path() + "/requests.log"});

        pki_ = new test::HandshakePki(home_->path(), kRemoteId);
        std::string error;
        auto options = peers::DeviceOptions::parse({"--cert=" + pki_->deviceCert, "--key=" + pki_->deviceKey,
                                                    "--roots=" + pki_->caCert, "--gateway=127.0.0.1:9"},
                                                   error);
        ASSERT_TRUE(options) << error;
        remote_ = new RemoteDevice(*options);
        // The announcing device: a certificate of its own from the same root.
        const std::string leaf = "cd '" + pki_->dir +
                                 "' && openssl req -new -nodes -newkey rsa:1024 -keyout announcing.key -out announcing.csr"
                                 " -subj '/CN=" + kAnnouncingId + "' >/dev/null 2>&1 && openssl x509 -req -in announcing.csr"
                                 " -CA ca.crt -CAkey ca.key -CAcreateserial -out announcing.crt -days 30 >/dev/null 2>&1";
        // The certificate is signed with the CA that the devices get as --roots and carries the
        // device id as its common name. The output of openssl is discarded, and the && makes a
        // failure of either step show in the exit code.
        ASSERT_EQ(0, std::system(leaf.c_str()));
        // The version 7.1 set here is looked for again as hwVersion=7.1 in the download request,
        // and the path announced_dd must match the archive name above.
        auto announcing = peers::DeviceOptions::parse(
            {"--cert=" + pki_->dir + "/announcing.crt", "--key=" + pki_->dir + "/announcing.key",
             "--roots=" + pki_->caCert, "--gateway=127.0.0.1:9", "--announce-version=7.1",
             "--announce-url=http://127.0.0.1:" + std::to_string(server_->port()) + "/announced_dd"},
            error);
        ASSERT_TRUE(announcing) << error;
        announcing_ = new RemoteDevice(*announcing);
        // The relay maps the device id to the loopback port on which that device listens.
        relay_ = new peers::BasestationRelay({{kRemoteId, loopback(remote_->loop.port())}});
        // Port 0 lets the system choose a free port. The lambda captures nothing because relay_ is
        // static, but it dereferences relay_ for each datagram, so the relay has to exist before
        // start() and outlive the loop.
        basestation_ = new peers::UdpPeerLoop(
            "127.0.0.1", 0, [](const Bytes& b, const UdpEndpoint& from) { return relay_->handle(b, from); });
        basestation_->start();
        // A device's basestation is found at the device's own name: the announcing device's on
        // 127.0.0.3, on the port of the first.
        announcingRelay_ = new peers::BasestationRelay({{kAnnouncingId, loopback(announcing_->loop.port())}});
        // The configuration names a single basestation port, so this loop must take the same
        // number as the first. That works because the two bind different loopback addresses.
        announcingBasestation_ = new peers::UdpPeerLoop(
            kAnnouncingId, basestation_->port(),
            [](const Bytes& b, const UdpEndpoint& from) { return announcingRelay_->handle(b, from); });
        announcingBasestation_->start();

        std::string rpcError;
        // The shared pointer is itself kept on the heap, so TearDownTestSuite decides when it is
        // released and not the destruction of statics at exit.
        localRpc_ = new std::shared_ptr<peers::DeviceRpc>(peers::DeviceRpc::parse(kQueries, kAnswers, rpcError));
        ASSERT_TRUE(*localRpc_) << rpcError;
        sim::LocalDeviceOptions local = sim::LocalDataDevice::keyed(kLocalId, kKeyId, kKey, false);
        // The local device gives its driver location as one of its items, where the announcing
        // device uses its handshake options. The path must match the html_dd archive.
        local.items[MicroInfo::URL] = "http://127.0.0.1:" + std::to_string(server_->port()) + "/html_dd";
        local_ = new sim::LocalDataDevice(std::move(local));
        local_->handlers().add(0, peers::DeviceRpc::handler(*localRpc_));
        test::confineDiscoveryToLoopback();

        const std::string data = home_->path() + "/home";
        // The profile is written with the same password that SetUp passes to telvoOpenSession; a
        // mismatch would stop every test at its first line.
        test::writeUserProfile(*pki_, data, kPassword);
        // Written at run time because it carries the ports chosen above. Setting TELVO_TEST_LOG in
        // the environment adds the log setting here and registers printLine after startup.
        test::writeText(data + "/configuration/telvo_config.ini",
                        "controllerUDPPorts=" + std::to_string(basestation_->port()) +
                            "\nuDevicePort=" + std::to_string(local_->device().endpoint().port()) +
                            "\nlocalDiscoveryTimeout=600\ndisableWebsocketHandshake=true\nstunServerDNS=127.0.0.1\n"
                            "microKeepAliveInterval=100\nmicroKeepAliveTimeOut=600\n"
                            "timeoutRemoteMicroComplete=1000\ntimeoutRemoteMicroXmit=200\n" +
                            (std::getenv("TELVO_TEST_LOG") != nullptr ? "logSetting=*.all\n" : ""));
        ASSERT_EQ(TELVO_OK, telvoStartup(data.c_str()));
        if (std::getenv("TELVO_TEST_LOG") != nullptr) telvoRegisterLogCallback(&printLine);
        test::resolveOnlyLiterals();
    }
    // The basestation loops stop first so that no datagram reaches a device being deleted. Loops
    // are deleted before the relays their lambdas use, and the home directory goes last because
    // the server serves from it and logs into it.
    static void TearDownTestSuite() {
        basestation_->stop();
        announcingBasestation_->stop();
        delete local_;
        delete remote_;
        delete announcing_;
        telvoShutdown();
        DiscoveryUtility::setInterfaceSource(nullptr);
        delete localRpc_;
        delete basestation_;
        delete announcingBasestation_;
        delete announcingRelay_;
        delete relay_;
        delete pki_;
        delete server_;
        delete home_;
    }

    // A failed assertion here skips the test body, but TearDown still runs, which is why it checks
    // session_ for null.
    void SetUp() override {
        ASSERT_EQ(TELVO_OK, telvoOpenSession(&session_, kProfile, kPassword));
        // The key belongs to the session, so it is set again for every test before anything is
        // fetched from the local device.
        ASSERT_EQ(TELVO_OK, telvoSetLocalConnectionPsk(session_, kLocalId, kKeyId, kKey));
        char token[128] = {};
        size_t length = 0;
        ASSERT_EQ(TELVO_OK, telvoGetSessionToken(session_, token, sizeof token, &length));
        // Copies exactly the reported length instead of relying on a terminating zero.
        token_.assign(token, length);
    }
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(TELVO_OK, telvoCloseSession(session_));
        }
        session_ = nullptr;
    }

    // Returns the status without asserting on it, so tests can also look at refusals. Null buffers
    // leave the strings empty, and both buffers are released with telvoFree after copying.
    Document fetch(const std::string& url) {
        Document d;
        char* body = nullptr;
        size_t length = 0;
        char* mime = nullptr;
        d.status = telvoFetchUrl(session_, url.c_str(), &body, &length, &mime);
        // Copying by length keeps the zero byte inside kLogo; the MIME type is a plain C string.
        if (body != nullptr) d.body.assign(body, length);
        if (mime != nullptr) d.mime = mime;
        telvoFree(body);
        telvoFree(mime);
        return d;
    }
    std::string local(const std::string& page, bool withKey) {
        std::string url = std::string("telvo://") + kLocalId + "/" + page;
        // The separator depends on whether the page already has a query: times?a=7 becomes
        // times?a=7&session_key=..., while a bare name such as logo.png would get
        // ?session_key=....
        if (withKey) url += (page.find('?') == std::string::npos ? "?" : "&") + std::string("session_key=") + token_;
        return url;
    }

    static test::TempDir* home_;
    static peers::PeerProcess* server_;
    static test::HandshakePki* pki_;
    static RemoteDevice* remote_;
    static RemoteDevice* announcing_;
    static peers::BasestationRelay* relay_;
    static peers::UdpPeerLoop* basestation_;
    static peers::BasestationRelay* announcingRelay_;
    static peers::UdpPeerLoop* announcingBasestation_;
    static std::shared_ptr<peers::DeviceRpc>* localRpc_;
    static sim::LocalDataDevice* local_;
    // Unlike the static members above, the session and its token belong to one test.
    telvo_opaque_handle* session_ = nullptr;
    std::string token_;
};

test::TempDir* DevicePagesApi::home_ = nullptr;
peers::PeerProcess* DevicePagesApi::server_ = nullptr;
test::HandshakePki* DevicePagesApi::pki_ = nullptr;
RemoteDevice* DevicePagesApi::remote_ = nullptr;
RemoteDevice* DevicePagesApi::announcing_ = nullptr;
peers::BasestationRelay* DevicePagesApi::relay_ = nullptr;
peers::UdpPeerLoop* DevicePagesApi::basestation_ = nullptr;
peers::BasestationRelay* DevicePagesApi::announcingRelay_ = nullptr;
peers::UdpPeerLoop* DevicePagesApi::announcingBasestation_ = nullptr;
std::shared_ptr<peers::DeviceRpc>* DevicePagesApi::localRpc_ = nullptr;
sim::LocalDataDevice* DevicePagesApi::local_ = nullptr;

TEST_F(DevicePagesApi, PageRenderedFromTheDownloadedDriver) {
    const Document page = fetch(local("times?a=7", true));
    ASSERT_EQ(TELVO_OK, page.status) << page.body;
    EXPECT_EQ("text/html", page.mime);
    EXPECT_EQ("<p>7 from 127.0.0.2</p>", page.body);
    // The archive is unpacked under the library's data directory, in a folder named after the
    // device id.
    EXPECT_TRUE(std::filesystem::exists(home_->path() + "/home/html_dd/127.0.0.2/telvo/times.tpt"));
}

TEST_F(DevicePagesApi, JsonQueryAnswersAsTheRpcCall) {
    const Document page = fetch(local("status.json?a=9", true));
    ASSERT_EQ(TELVO_OK, page.status) << page.body;
    // A JSON answer fetched as a page is still labelled as HTML, with a charset, whereas the
    // template page above is plain text/html.
    EXPECT_EQ("text/html; charset=utf-8", page.mime);
    // The page fetch took its query definition from the downloaded driver. The RPC call needs the
    // interface set on the session before it can resolve status.json.
    ASSERT_EQ(TELVO_OK, telvoRpcSetDefaultInterface(session_, kQueries, nullptr));
    char* json = nullptr;
    // The RPC URL carries no session key, and its text must still equal the page body exactly.
    ASSERT_EQ(TELVO_OK, telvoRpcInvoke(session_, local("status.json?a=9", false).c_str(), &json));
    EXPECT_EQ(std::string(json), page.body);
    telvoFree(json);
}

TEST_F(DevicePagesApi, StaticFileWithItsMimeType) {
    const Document logo = fetch(local("logo.png", false));
    ASSERT_EQ(TELVO_OK, logo.status);
    EXPECT_EQ("image/png", logo.mime);
    EXPECT_EQ(kLogo, logo.body);
}

// Refusals arrive as a page: the fetch itself reports TELVO_OK and the error code stands in the
// body, 2000059 without a key and 2000060 with a wrong one. Checking the status alone would miss
// them.
TEST_F(DevicePagesApi, SessionKeyDemandedByTheDriver) {
    const Document missing = fetch(local("times?a=1", false));
    ASSERT_EQ(TELVO_OK, missing.status);
    EXPECT_NE(std::string::npos, missing.body.find("2000059")) << missing.body;
    // withKey is false so that the real token is not appended after the wrong one.
    const Document wrong = fetch(local("times?a=1&session_key=AAAA", false));
    ASSERT_EQ(TELVO_OK, wrong.status);
    EXPECT_NE(std::string::npos, wrong.body.find("2000060")) << wrong.body;
    const Document right = fetch(local("times?a=1", true));
    ASSERT_EQ(TELVO_OK, right.status);
    EXPECT_EQ("<p>1 from 127.0.0.2</p>", right.body);
}

TEST_F(DevicePagesApi, DeviceWithoutDriverGetsTheDefaultDriver) {
    const Document page = fetch(std::string("telvo://") + kRemoteId + "/");
    ASSERT_EQ(TELVO_OK, page.status) << page.body;
    EXPECT_EQ("text/html", page.mime);
    // The first phrase identifies the default driver; the device line below shows that its page
    // was rendered for the id in the URL.
    EXPECT_NE(std::string::npos, page.body.find("has not published pages of its own")) << page.body;
    EXPECT_NE(std::string::npos, page.body.find("Device 127.0.0.1")) << page.body;
}

// The driver location and version the device announced in its handshake reach the driver manager
// over the connection: the page comes from the driver downloaded from there, not the default one.
TEST_F(DevicePagesApi, DriverFromTheLocationTheDeviceAnnounced) {
    const Document page = fetch(std::string("telvo://") + kAnnouncingId + "/times?a=12");
    ASSERT_EQ(TELVO_OK, page.status) << page.body;
    EXPECT_EQ("text/html", page.mime);
    EXPECT_EQ("<p>announced 12</p>", page.body);
    EXPECT_TRUE(std::filesystem::exists(home_->path() + "/home/html_dd/127.0.0.3/telvo/times.tpt"));
    const std::string requests = test::readText(home_->path() + "/requests.log");
    // The question mark ensures that a request with a query string is matched. The version is then
    // searched from that position on, so an earlier download for the other device cannot satisfy
    // the check.
    const size_t at = requests.find("/announced_dd?");
    ASSERT_NE(std::string::npos, at) << requests;
    EXPECT_NE(std::string::npos, requests.find("hwVersion=7.1", at)) << requests;
}

// The asynchronous road to device pages: callbacks in order, the answer copied out in small
// pieces, on the retriever thread (a downloaded driver's page) and on the caller's (the default
// driver's page).
struct AsyncPage {
    // The library fills resource in telvoAsyncInit, and the callback reads data through it. The
    // object is handed over as userData, so it must stay alive until the ended callback has
    // finished.
    telvo_opaque_async_resource* resource = nullptr;
    std::vector<int> statuses;
    std::string mime;
    uint32_t length = 0;
    std::string body;
    std::mutex mutex;
    std::condition_variable ended;

    // The type behind argument depends on the status: a C string for the MIME type, a uint32_t
    // length when data is ready. The mutex is held throughout because a test may be waiting on
    // another thread.
    static void callback(telvo_async_status status, void* argument, void* userData) {
        AsyncPage& p = *static_cast<AsyncPage*>(userData);
        std::lock_guard<std::mutex> lock(p.mutex);
        p.statuses.push_back(status);
        if (status == TELVO_ASYNC_MIME_TYPE) p.mime = static_cast<const char*>(argument);
        if (status == TELVO_ASYNC_DATA_READY) {
            p.length = *static_cast<const uint32_t*>(argument);
            char piece[5];
            size_t count = 0;
            while (telvoGetAsyncData(p.resource, piece, sizeof piece, &count) == TELVO_OK && count > 0) {
                p.body.append(piece, count);
            }
        }
        if (status == TELVO_ASYNC_ENDED) p.ended.notify_all();
    }
};

TEST_F(DevicePagesApi, AsynchronousFetchOfDevicePages) {
    AsyncPage driverPage;
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &driverPage.resource, local("times?a=7", true).c_str()));
    ASSERT_EQ(TELVO_OK, telvoAsyncFetch(driverPage.resource, &AsyncPage::callback, &driverPage));
    {
        std::unique_lock<std::mutex> lock(driverPage.mutex);
        // The predicate looks at the recorded statuses, so an ended callback that ran before the
        // wait began is not missed.
        ASSERT_TRUE(driverPage.ended.wait_for(lock, std::chrono::seconds(60), [&] {
            return !driverPage.statuses.empty() && driverPage.statuses.back() == TELVO_ASYNC_ENDED;
        }));
    }
    // Exactly three callbacks are expected, with the ended one last. After it the page can be read
    // without the lock.
    EXPECT_EQ((std::vector<int>{0, 1, 2}), driverPage.statuses);
    EXPECT_EQ("text/html", driverPage.mime);
    EXPECT_EQ("<p>7 from 127.0.0.2</p>", driverPage.body);
    EXPECT_EQ(driverPage.body.size(), driverPage.length);
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(driverPage.resource));

    AsyncPage defaultPage;
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &defaultPage.resource, (std::string("telvo://") + kRemoteId + "/").c_str()));
    // The blocking form has made its callbacks by the time it returns, so no wait on the condition
    // variable is needed.
    ASSERT_EQ(TELVO_OK, telvoAsyncFetchBlocking(defaultPage.resource, &AsyncPage::callback, &defaultPage));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), defaultPage.statuses);
    EXPECT_EQ("text/html", defaultPage.mime);
    EXPECT_NE(std::string::npos, defaultPage.body.find("has not published pages of its own")) << defaultPage.body;
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(defaultPage.resource));
}


// Aborted while the device keeps its answer: the fetch still ends (once the request gives up), with
// nothing copied out, and the answer is not handed out any more.
TEST_F(DevicePagesApi, AsynchronousFetchAbortedDuringASlowDeviceAnswer) {
    AsyncPage page;
    ASSERT_EQ(TELVO_OK, telvoAsyncInit(session_, &page.resource, local("sleepy.json?a=3", true).c_str()));
    ASSERT_EQ(TELVO_OK, telvoAsyncFetch(page.resource, &AsyncPage::callback, &page));
    // Aborts right after the start, while sleepy.json leaves the request unanswered.
    ASSERT_EQ(TELVO_OK, telvoAbortAsync(page.resource));
    char buffer[8];
    size_t count = 0;
    // Reading is refused as soon as the abort is made, before the fetch has ended.
    EXPECT_EQ(TELVO_FAILED, telvoGetAsyncData(page.resource, buffer, sizeof buffer, &count));
    {
        std::unique_lock<std::mutex> lock(page.mutex);
        // The wait is needed even after the abort: page lives on this stack, and the callback
        // still writes to it until the ended status.
        ASSERT_TRUE(page.ended.wait_for(lock, std::chrono::seconds(120), [&] {
            return !page.statuses.empty() && page.statuses.back() == TELVO_ASYNC_ENDED;
        }));
        EXPECT_EQ("", page.body);  // the callback's reads were refused
    }
    // The refusal holds after the end as well, so the abort is not undone when the fetch finishes.
    // The resource is closed after that.
    EXPECT_EQ(TELVO_FAILED, telvoGetAsyncData(page.resource, buffer, sizeof buffer, &count));
    EXPECT_EQ(TELVO_OK, telvoAsyncClose(page.resource));
}

}  // namespace
}  // namespace telvo
