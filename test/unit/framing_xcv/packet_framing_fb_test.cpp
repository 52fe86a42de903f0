// A client packet framing whose only path is the fallback transceiver over an in-memory relay:
// the framing announces the relayed path (UDT_OK), its user data goes out sealed in order, a
// relay that is still busy gets the packet again, and the transceiver's queue of 11 pushes back
// on the framing as SEND_BUSY.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <vector>

#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_fb.h"
#include "unit/framing/framing_fakes.h"
#include "unit/framing_xcv/fake_relay.h"
#include "unit/framing_xcv/xcv_test_support.h"
#include "util/buffer.h"

namespace telvo::test {
namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SharedIoEnvironment);

class FramingOverRelay : public ::testing::Test {
protected:
    void SetUp() override {
        relay_->setFlags(false, false, true);
        transceiver_ = TransceiverFB::create("fb", {relay_}, true);
        framing_ = PacketFraming::create("pf", true, crypto_.client, nullptr, transceiver_, nullptr);
        relay_->verdict(boost::system::error_code());
        // The framing tells the device that the relayed path carries the connection.
        ASSERT_TRUE(relay_->waitForSent(1));
        const Opened udtOk = openWith(*crypto_.device, relay_->sent().at(0));
        ASSERT_TRUE(udtOk.ok);
        EXPECT_EQ(PacketFraming::controlTag, udtOk.tag);
        EXPECT_EQ((Bytes{0, 0, 0, PacketFraming::UDT_OK}), udtOk.data);
        // (The type is read under the framing's lock, which the choice holds while it announces.)
        EXPECT_EQ(1, framing_->framingType());
        EXPECT_EQ(2, framing_->connectionState());
        EXPECT_TRUE(framing_->isReliable());
    }
    void TearDown() override {
        if (framing_) framing_->framingClose();
        framing_.reset();
        transceiver_.reset();
        relay_->drain();
        drainSharedIoService();
    }

    Framing::result_t sendByte(uint8_t value) {
        uint8_t byte = value;
        Buffer b(&byte, 1);
        b.goTo(&byte + 1);
        return framing_->send(b, 0, false, Framing::payloads_t{});
    }
    // The user data bytes the relay carried, in order, after UDT_OK.
    Bytes carried() {
        Bytes values;
        const auto sent = relay_->sent();
        for (std::size_t i = 1; i < sent.size(); ++i) {
            const Opened o = openWith(*crypto_.device, sent[i]);
            EXPECT_TRUE(o.ok) << i;
            EXPECT_EQ(0, o.tag);
            if (o.ok && o.data.size() == 1) values.push_back(o.data[0]);
        }
        return values;
    }

    CryptoPair crypto_;
    boost::shared_ptr<FakeRelay> relay_ = boost::make_shared<FakeRelay>();
    std::shared_ptr<TransceiverFB> transceiver_;
    std::shared_ptr<PacketFraming> framing_;
};

TEST_F(FramingOverRelay, BusyRelayLosesNothing) {
    relay_->refuseAsBusy(2);
    for (uint8_t v = 1; v <= 4; ++v) EXPECT_EQ(Framing::OK, sendByte(v));
    ASSERT_TRUE(relay_->waitForSent(5));
    EXPECT_EQ((Bytes{1, 2, 3, 4}), carried());
    EXPECT_EQ(2, relay_->refused());
    EXPECT_EQ(0, relay_->overlaps());
}

TEST_F(FramingOverRelay, FullQueuePushesBackAsBusy) {
    relay_->setAutoComplete(false);
    EXPECT_EQ(Framing::OK, sendByte(0));
    ASSERT_TRUE(relay_->waitForSent(2));
    for (uint8_t v = 1; v <= 11; ++v) EXPECT_EQ(Framing::OK, sendByte(v)) << int(v);
    EXPECT_EQ(Framing::SEND_BUSY, sendByte(12));
    // Room again once the send in flight has ended: the eleven queued behind it go out together.
    ASSERT_TRUE(relay_->completeSend());
    ASSERT_TRUE(relay_->waitForSent(13));
    EXPECT_EQ(Framing::OK, sendByte(12));
    ASSERT_TRUE(relay_->completeSend());
    ASSERT_TRUE(relay_->waitForSent(14));
    ASSERT_TRUE(relay_->completeSend());
    // UDT_OK and 13 data packets in all.
    EXPECT_EQ((std::vector<std::size_t>{1, 1, 11, 1}), relay_->batches());
    EXPECT_EQ(0, relay_->overlaps());
    Bytes expected;
    for (uint8_t v = 0; v <= 12; ++v) expected.push_back(v);
    EXPECT_EQ(expected, carried());
}

TEST_F(FramingOverRelay, FailedRelaySendFailsTheFramingsNextSend) {
    relay_->setAutoComplete(false);
    EXPECT_EQ(Framing::OK, sendByte(1));
    ASSERT_TRUE(relay_->waitForSent(2));
    ASSERT_TRUE(relay_->completeSend(make_error_code(err_connection_closed)));
    // The failure has been handled once the relay's thread ran it.
    relay_->drain();
    EXPECT_TRUE(transceiver_->isClosedConn());
    EXPECT_EQ(1, relay_->stops());
    EXPECT_EQ(Framing::SEND_FAIL, sendByte(2));
    EXPECT_EQ(2u, relay_->sent().size());
}

}  // namespace
}  // namespace telvo::test
