// The micro-local framing over a legacy connection to a loopback device stand-in.
#include <gtest/gtest.h>

#include <vector>

#include "comm/framing/micro_local_framing.h"
#include "comm/framing/utelvo_connection.h"
#include "support/log_capture.h"
#include "unit/framing_xcv/legacy_responder.h"
#include "unit/framing_xcv/xcv_test_support.h"
#include "util/buffer.h"
#include "util/topic/telvo_io_service.h"

namespace telvo::test {
namespace {

// Registered while statics are initialised, before the tests run. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SharedIoEnvironment);

// Answers request "err" with the error bit and 4 exception bytes, stays silent to "quiet", and
// answers everything else with 6 payload bytes.
std::vector<LegacyAnswer> microDevice(const LegacyRequest& r) {
    // The responder has already cut off the 12 header bytes, so this is just the text the test
    // passed to dialogue().
    const std::string text(r.payload.begin(), r.payload.end());
    if (text == "quiet") return {};
    // 16 bytes less the 12-byte header leave the payload 1, 2, 3, 4; the 18 bytes below leave 1 to
    // 6. The false sends the answer from the socket that got the request, not the foreign one.
    if (text == "err") return {{legacyDatagram(r.sequence, 16, true), false}};
    return {{legacyDatagram(r.sequence, 18), false}};
}

// Members are destroyed in reverse order, so the framing and the connection drop their references
// before device_ joins its thread.
class MicroLocalFraming : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = std::make_shared<UTelvoConnection>("micro");
        // The device's port is known here because its constructor bound the socket. A failed
        // connect ends SetUp and GoogleTest skips the test body, so no test uses a null framing_.
        ASSERT_TRUE(connection_->connectLocal(device_.endpoint()));
        framing_ = FramingMicroLocal::create("ClientPeer", "micro", connection_);
    }

    Framing::result_t dialogue(const std::string& request, unsigned& received, uint32_t waitMs = 2000) {
        // One buffer carries the request out and the reply back, so a reply overwrites the request
        // text. Requests must fit in its 64 bytes.
        buffer_.assign(64, 0);
        std::copy(request.begin(), request.end(), buffer_.begin());
        return framing_->sendRecv(buffer_.data(), static_cast<unsigned>(buffer_.size()),
                                  static_cast<unsigned>(request.size()), received, waitMs, 0);
    }

    LegacyResponder device_{microDevice};
    std::shared_ptr<UTelvoConnection> connection_;
    std::shared_ptr<FramingMicroLocal> framing_;
    std::vector<uint8_t> buffer_;
};

TEST_F(MicroLocalFraming, Properties) {
    EXPECT_EQ(2, framing_->framingType());
    EXPECT_FALSE(framing_->isTagSupported());
    EXPECT_FALSE(framing_->isReliable());
    EXPECT_EQ(0, framing_->framingState());
}

TEST_F(MicroLocalFraming, DialogueResults) {
    // A start value no answer yields, so the check for 6 proves that the call wrote it.
    unsigned received = 99;
    EXPECT_EQ(Framing::OK, dialogue("hello", received));
    EXPECT_EQ(6u, received);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 6));

    EXPECT_EQ(Framing::NOTIFICATION, dialogue("err", received));
    EXPECT_EQ(4u, received);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 4));

    // A silent device is a failed receive here, not an empty wait.
    EXPECT_EQ(Framing::RECV_FAIL, dialogue("quiet", received, 200));
    // The count is reset from the 4 of the previous dialogue, not left stale.
    EXPECT_EQ(0u, received);
}

TEST_F(MicroLocalFraming, DataMessagesAreRefused) {
    uint8_t bytes[4] = {1, 2, 3, 4};
    Buffer b(bytes, sizeof bytes);
    b.goTo(bytes + 4);
    EXPECT_EQ(Framing::INV_OP, framing_->send(b, 0, false, Framing::payloads_t{}));
    // The typed null pointer selects the single-payload overload; the line above takes the list
    // overload.
    EXPECT_EQ(Framing::INV_OP, framing_->send(b, 0, false, std::shared_ptr<Payload>()));
    uint16_t seqOut = 0;
    EXPECT_EQ(Framing::INV_OP, framing_->sendWithSeq(b, 0, nullptr, 0, seqOut));
    EXPECT_TRUE(device_.requests().empty());
}

TEST_F(MicroLocalFraming, NothingIsEverReceivedAndCloseEndsIt) {
    ScopedCapture capture;
    uint8_t bytes[8];
    Buffer reader(bytes, sizeof bytes);
    uint16_t tag = 0;
    // With a wait of 0 an open framing reports that nothing is there; the same call after the
    // close returns CLOSED.
    EXPECT_EQ(Framing::NONE_AVAIL, framing_->recv(reader, tag, 0));

    EXPECT_EQ(Framing::CLOSED, framing_->framingClose());
    EXPECT_EQ(1, framing_->framingState());
    EXPECT_FALSE(connection_->isOpen());
    EXPECT_FALSE(capture->contains("Trying to close already closed connection"));
    // A repeated close returns the same result, and only the log line tells it from the first.
    EXPECT_EQ(Framing::CLOSED, framing_->framingClose());
    EXPECT_TRUE(capture->contains("Trying to close already closed connection"));
    EXPECT_EQ(Framing::CLOSED, framing_->recv(reader, tag, 0));

    unsigned received = 0;
    EXPECT_EQ(Framing::CLOSED, dialogue("hello", received));
    EXPECT_TRUE(device_.requests().empty());
}

// A connection that closed by itself leaves the framing closed although it still holds it.
TEST_F(MicroLocalFraming, ClosedConnectionMakesAClosedFraming) {
    connection_->abort();
    EXPECT_EQ(1, framing_->framingState());
    unsigned received = 0;
    // Only the connection was aborted here, so the dialogue fails in sending; after framingClose()
    // the same call returns CLOSED.
    EXPECT_EQ(Framing::SEND_FAIL, dialogue("hello", received));
}

}  // namespace
}  // namespace telvo::test
