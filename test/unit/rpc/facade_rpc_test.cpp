// The facade's RPC operations on a session's RPC manager: statuses, the answer and the JSON error
// document the application receives.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "app/client/api/telvo_client_facade_rpc.h"
#include "app/client/impl/session/session_container.h"
#include "app/client/impl/utelvo/rpc_manager.h"
#include "fake_session.h"
#include "telvo_client_api.h"

namespace telvo {
namespace {

using test::FakeSession;
using test::kInterface;

// Takes a text the library allocated and releases it.
std::string take(char*& text) {
    // A null text becomes a visible marker, since building a std::string from a null pointer is
    // undefined. The copy is made before the release, and the caller's pointer is reset so that
    // the same variable can serve the next call.
    std::string copy = text != nullptr ? text : "<null>";
    std::free(text);
    text = nullptr;
    return copy;
}

// A parse failure is recorded with EXPECT because the fatal ASSERT macros cannot be used in a
// function that returns a value; the caller then goes on with whatever root holds.
Json::Value parsed(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
    return root;
}

TEST(FacadeRpc, SettingInterfaces) {
    FakeSession session;
    RpcManager rpc(session.access());
    // Starting from null is what lets the check after the first call show that success leaves the
    // pointer alone.
    char* error = nullptr;
    EXPECT_EQ(rpcSetInterfaceOn(rpc, nullptr, kInterface, &error), TELVO_OK);
    EXPECT_EQ(error, nullptr) << "not written on success";
    EXPECT_EQ(rpcSetInterfaceOn(rpc, "dev1", kInterface, &error), TELVO_OK);

    // The same bad definition gives two statuses: plain failure when there is nowhere to put a
    // text, and failure with JSON when the caller passes a pointer. In the second case the caller
    // owns the text and has to free it, which take does.
    EXPECT_EQ(rpcSetInterfaceOn(rpc, "dev1", "<utelvo_queries><query></utelvo_queries>", nullptr), TELVO_FAILED);
    EXPECT_EQ(rpcSetInterfaceOn(rpc, nullptr, "<utelvo_queries><query></utelvo_queries>", &error),
              TELVO_FAILED_WITH_JSON);
    const Json::Value document = parsed(take(error))["error"];
    EXPECT_EQ(document["event"].asInt(), 2000023);
    EXPECT_EQ(document["header"].asString(), "Could not parse interface definition");
    EXPECT_EQ(document["body"].asString().rfind("The following error(s) occurred: \n", 0), 0u);
    EXPECT_EQ(document["detail"].asString(), "");
    // No interface was set for the host other, so this lookup can succeed only through the default
    // stored earlier with a null host.
    EXPECT_TRUE(rpc.findInterface("other")) << "the failed text left the default in place";
}

TEST(FacadeRpc, InvokeAnswersJsonOrAnErrorDocument) {
    FakeSession session;
    RpcManager rpc(session.access());
    char* json = nullptr;
    // No interface has been set yet, neither for dev1 nor as default, so the call ends with
    // 2000067 and the host name as detail.
    EXPECT_EQ(rpcInvokeOn(rpc, "telvo://dev1/times?a=3", &json), TELVO_FAILED_WITH_JSON);
    std::string text = take(json);
    Json::Value failure = parsed(text)["error"];
    std::string body = failure["body"].asString();
    // The body is read from the document and quoted back into the expected text, so this
    // comparison fixes the keys, their order and the layout but not the wording of the body.
    EXPECT_EQ(text, "{\n\t\"error\" : \n\t{\n\t\t\"body\" : " + Json::valueToQuotedString(body.c_str()) +
                        ",\n\t\t\"detail\" : \"dev1\",\n\t\t\"event\" : 2000067,\n"
                        "\t\t\"header\" : \"RPC interface not set for host (2000067)\"\n\t}\n}");

    ASSERT_EQ(rpcSetInterfaceOn(rpc, nullptr, kInterface, nullptr), TELVO_OK);
    EXPECT_EQ(rpcInvokeOn(rpc, "telvo://dev1/times?a=3", &json), TELVO_OK);
    EXPECT_EQ(parsed(take(json))["response"]["b"].asInt(), 30);

    // The reply is exception code 4 in four bytes. A FakeFraming keeps the exchange it was
    // constructed with, so the new answer needs a new connection, which the following steps bring
    // about.
    session.exchange = test::FakeFraming::answer(Framing::NOTIFICATION, {0, 0, 0, 4});
    session.links.clear();
    // A cleared cache has ended with its session: a fresh one makes the next call connect anew.
    session.cache->clear();
    session.cache = std::make_shared<UTelvoConnectionManager>();
    EXPECT_EQ(rpcInvokeOn(rpc, "telvo://dev1/times?a=3", &json), TELVO_FAILED_WITH_JSON);
    failure = parsed(take(json))["error"];
    EXPECT_EQ(failure["event"].asInt(), 2000065);
    EXPECT_EQ(failure["detail"].asString(), "TP_E_NO_ACCESS");
}

// A session made without a login has no device connections: a call fails cleanly.
TEST(FacadeRpc, SessionManagerIsMadeOnceAndNeedsDeviceConnections) {
    ApiSession api(nullptr);
    const auto rpc = rpcManagerOf(api);
    // Both calls must return the same manager, because interfaces are kept in it and a second one
    // would not know those set on the first.
    EXPECT_EQ(rpcManagerOf(api), rpc);
    // The interface has to be set first; without it the invoke would stop at 2000067 and never
    // reach the missing device connections, reported as 2000014.
    ASSERT_EQ(rpcSetInterfaceOn(*rpc, nullptr, kInterface, nullptr), TELVO_OK);
    char* json = nullptr;
    EXPECT_EQ(rpcInvokeOn(*rpc, "telvo://dev1/times?a=3", &json), TELVO_FAILED_WITH_JSON);
    const Json::Value failure = parsed(take(json))["error"];
    EXPECT_EQ(failure["event"].asInt(), 2000014);
    EXPECT_EQ(failure["detail"].asString(), "dev1");
}

}  // namespace
}  // namespace telvo
