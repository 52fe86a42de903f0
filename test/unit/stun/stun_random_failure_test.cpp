// With a random source that fails, no STUN request leaves: an all-zero transaction id would be
// matched by any other request that failed the same way. Its own process: the random method is
// process-wide.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include "comm/framing/telvo_error.h"
#include "scripted_stun_server.h"
#include "stun_test_support.h"
#include "util/stun/stun_socket.h"
#include "util/topic/telvo_io_service.h"

namespace {

int failingBytes(unsigned char*, int) {
    return 0;
}
int failingStatus() {
    return 0;
}
RAND_METHOD failingMethod = {nullptr, failingBytes, nullptr, nullptr, failingBytes, failingStatus};

TEST(StunRandomFailure, RequestFailsAndNothingIsSent) {
    using namespace telvo::stun;
    test::ScriptedStunServer server;
    ASSERT_TRUE(server.bound());
    auto socket = std::make_shared<StunSocket>(telvo::TelvoIoServiceSingleton::instancePtr());
    ASSERT_TRUE(socket->init());

    ASSERT_EQ(1, RAND_set_rand_method(&failingMethod));
    const StunMessage message = StunMessageBindingRequest::create(false, false);
    RAND_set_rand_method(nullptr);
    EXPECT_FALSE(message.transactionId.valid());

    test::Outcomes outcomes;
    auto request = RetransmitableStunRequest::create(socket, server.ep(test::ScriptedStunServer::A1), message,
                                                     outcomes.handler(),
                                                     std::make_shared<DefaultRetransmissionPolicy>(10));
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(make_error_code(telvo::err_failed), outcomes.all()[0].ec);
    EXPECT_FALSE(server.waitForRequests(1, std::chrono::milliseconds(100)));
    socket->cancel();
}

}  // namespace
