// The RPC functions of the C interface before sessions exist: the statuses of the session lookup,
// and nothing written to the out-parameters. Own executable: start-up is process-wide.

#include <gtest/gtest.h>

#include "integration/startup/home_dir.h"
#include "telvo_client_api.h"

namespace {

// Calls the three RPC functions with a handle that belongs to no session, once while the library
// is started and once after shutdown. Each round collects the three statuses and checks that the
// out-pointers kept their value.
telvo_opaque_handle* const kUnknown = reinterpret_cast<telvo_opaque_handle*>(0x5151);
const char* const kDefinition = "<utelvo_queries><query id=\"1\" name=\"q\"><request/><response/></query></utelvo_queries>";

struct Statuses {
    int setDefault, setForHost, invoke;
};

Statuses callAll() {
    // A marker that is never dereferenced. Null would not do, because a function that cleared its
    // out-parameter would then go unnoticed.
    char* untouched = reinterpret_cast<char*>(0x1);
    char* a = untouched;
    char* b = untouched;
    char* c = untouched;
    Statuses s{telvoRpcSetDefaultInterface(kUnknown, kDefinition, &a),
               telvoRpcSetInterface(kUnknown, "device1", kDefinition, &b),
               telvoRpcInvoke(kUnknown, "telvo://device1/q", &c)};
    EXPECT_EQ(a, untouched);
    EXPECT_EQ(b, untouched);
    EXPECT_EQ(c, untouched);
    return s;
}

TEST(RpcApi, UnknownHandleAnswers4AndAfterShutdown3) {
    // Declared first so that the home directory outlives both start-up and shutdown.
    telvo_test::TempHome home;
    ASSERT_EQ(telvoStartup(home.dir("home").c_str()), TELVO_OK);
    Statuses started = callAll();
    EXPECT_EQ(started.setDefault, TELVO_INVALID_SESSION);
    EXPECT_EQ(started.setForHost, TELVO_INVALID_SESSION);
    EXPECT_EQ(started.invoke, TELVO_INVALID_SESSION);
    ASSERT_EQ(telvoShutdown(), TELVO_OK);
    // The same arguments now have to fail earlier: the stopped library is reported instead of the
    // unknown session.
    Statuses stopped = callAll();
    EXPECT_EQ(stopped.setDefault, TELVO_NOT_STARTED);
    EXPECT_EQ(stopped.setForHost, TELVO_NOT_STARTED);
    EXPECT_EQ(stopped.invoke, TELVO_NOT_STARTED);
}

}  // namespace
