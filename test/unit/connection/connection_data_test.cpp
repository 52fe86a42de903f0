// What a connect leaves behind, how it prints, and which framing each registered path becomes.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <sstream>
#include <thread>

#include "app/common/connection/connection_data.h"
#include "comm/framing/framing.h"
#include "comm/handshake/cryptohelper.h"
#include "connection_test_support.h"
#include "crypto/cryptocontext.h"
#include "support/log_capture.h"

namespace {

using telvo::ClientPeerConnectData;
using telvo::ConnectionData;

std::string printed(const ConnectionData& data) {
    std::ostringstream out;
    data.print(out);
    return out.str();
}

// The record starts without its first constructor argument but with a handle of its own, so each
// test can read the handle's id without any connect having run.
std::shared_ptr<ClientPeerConnectData> freshData() {
    return std::make_shared<ClientPeerConnectData>(nullptr, std::make_shared<telvo::ConnectionHandle>());
}

boost::shared_ptr<telvo::FallbackConnection> relay() {
    return boost::shared_ptr<telvo::FallbackConnection>(new telvo::test::FakeFallbackConnection);
}

// The encryption code 8970 is stored whatever the tag flag says, which lets a later check show
// that the record copied the whole capability and not just the flag.
telvo::PeerCapability withTags(bool tags) {
    telvo::PeerCapability capability;
    capability.setCapability(telvo::PeerCapability::TAG, tags);
    capability.addEncryptionCode(8970);
    return capability;
}

TEST(ConnectionData, ResultTexts) {
    // Values outside the four named results come back as their decimal text, so 7 gives "7" and -2
    // gives "-2" instead of an error or an empty string.
    const std::pair<int, const char*> table[] = {{0, "FAILURE"}, {1, "UDT"}, {2, "TCP"}, {3, "UDP"}, {7, "7"}, {-2, "-2"}};
    for (const auto& row : table) EXPECT_EQ(row.second, ConnectionData::connectResultStr(row.first));
}

TEST(ConnectionData, AFreshRecordPrintsItsStartingValues) {
    auto data = freshData();
    EXPECT_TRUE(data->hasNullCrypto());  // no helper counts as no protection...
    // The printed NULLCRYPTO field and hasNullCrypto() disagree here on purpose of the test:
    // without a helper the method answers true while the print shows CRYPTO=0 and NULLCRYPTO=0.
    EXPECT_EQ("(0.0.0) PROTO=0 FB=0 DIRECT=0 CRYPTO=0 NULLCRYPTO=0,U_NONE,uCon:0,reason:-1,''", printed(*data));
    EXPECT_EQ(ClientPeerConnectData::U_NONE, data->state());
    EXPECT_EQ(-1, data->eventCode());
    EXPECT_EQ(0u, data->connectionHandle()->id());
    EXPECT_FALSE(data->directlyConnected());
}

TEST(ConnectionData, PrintShowsWhatTheConnectFound) {
    auto data = freshData();
    data->setAdditional(telvo::TSI(1, 2, 3), 1, withTags(true));
    data->addFallbackConnection(relay());
    // Storing an endpoint is what turns DIRECT=0 into DIRECT=1 in the print. The same port, 5570,
    // is read back through directlyConnected() at the end of the test.
    data->setDirectEndpoint(telvo::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 5570));
    auto crypto = telvo::CryptoContext::create();
    // The mode is set before the helper is built from this context. With the helper stored, the
    // print goes from CRYPTO=0, NULLCRYPTO=0 to 1 in both fields.
    ASSERT_TRUE(crypto->setDataMode(10));
    data->setCryptoHelper(telvo::CryptoHelper::createHelper(crypto, telvo::TSI(1, 2, 3), 2));
    data->setLabel("remote");
    data->setEventCode(0);
    telvo::MicroInfo info;
    info[telvo::MicroInfo::VERSION] = "1.0";
    data->setDeviceInfo(info);
    // The device info is printed on its own first and then appended to the expected text, so this
    // test does not depend on how MicroInfo formats itself.
    std::ostringstream infoText;
    info.print(infoText);

    // A null connection still moves the state to U_LOCAL. The state tells which path was
    // registered, not whether an object came with it.
    data->connectedToLegacyDevice(nullptr);
    EXPECT_EQ("(1.2.3) PROTO=1 FB=1 DIRECT=1 CRYPTO=1 NULLCRYPTO=1,U_LOCAL,uCon:0,reason:0,'remote'" + infoText.str(),
              printed(*data));
    // The argument decides the state: null gives U_REMOTE, a transceiver gives U_DIRECT. Each call
    // replaces the state left by the call before it.
    data->connectedToUDevice(nullptr);
    EXPECT_NE(std::string::npos, printed(*data).find(",U_REMOTE,uCon:0"));
    data->connectedToUDevice(std::make_shared<telvo::test::FakeTransceiver>());
    EXPECT_NE(std::string::npos, printed(*data).find("NULLCRYPTO=1 U_DIRECT,uCon:0"));  // a blank, not a comma

    telvo::UdpEndpoint direct;
    EXPECT_TRUE(data->directlyConnected(&direct));
    EXPECT_EQ(5570, direct.port());
    // The capability is copied whole, crypto codes included.
    EXPECT_EQ(std::vector<telvo::PeerCapability::code_t>{8970}, data->peerCapability().codes());
    EXPECT_TRUE(data->peerSupportsTags());
}

TEST(ConnectionData, AMicroDeviceWithoutTransceiverKeepsAStoredOne) {
    auto data = freshData();
    auto transceiver = std::make_shared<telvo::test::FakeTransceiver>();
    data->connectedToUDevice(transceiver);
    EXPECT_EQ(ClientPeerConnectData::U_DIRECT, data->state());
    // Registering the path again with null changes the state back to U_REMOTE but does not clear
    // the stored transceiver, so state and transceiver must be read separately.
    data->connectedToUDevice(nullptr);
    EXPECT_EQ(ClientPeerConnectData::U_REMOTE, data->state());
    EXPECT_EQ(transceiver, data->transceiver());
}

// An abort and the publication of the connect id may cross: at least one side sees the other,
// so the abort is never lost between them.
TEST(ConnectionHandle, AnAbortAndThePublishedIdNeverMissEachOther) {
    // One round may happen to run the two threads one after the other. Repeating it 300 times with
    // a new handle gives the crossing many chances to occur.
    for (int round = 0; round < 300; ++round) {
        telvo::ConnectionHandle handle;
        bool peerSawAbort = false;
        uint32_t requesterSawId = 0;
        std::thread requester([&] {
            // The order matters: flag first, then read. If the id were read first, it could yield
            // 0, the peer could then publish 7 without seeing an abort, and the flag would come
            // too late for both.
            handle.requestAbort();
            requesterSawId = handle.id();
        });
        // publish() returns false when it finds an abort already requested, hence the negation.
        std::thread peer([&] { peerSawAbort = !handle.publish(7); });
        // Both results are plain variables written by the threads, so they may be read only after
        // both joins.
        requester.join();
        peer.join();
        ASSERT_TRUE(peerSawAbort || requesterSawId == 7) << "round " << round;
    }
}

// Which framing each registered path becomes. The framing factory names the framing after the TSI.
TEST(ConnectionData, EachPathBecomesItsFramingOrNone) {
    struct Case {
        const char* name;
        std::function<void(ClientPeerConnectData&)> path;
        bool framing;
        const char* line;  // logged when no framing is made
    };
    // A relay connection is enough when no other path is registered. For U_REMOTE the peer must
    // also support tags, and U_DIRECT needs only its transceiver. The legacy path fails here
    // because its connection is null.
    const Case cases[] = {
        {"relay only, no relay connection", [](ClientPeerConnectData&) {}, false, "No Transceiver created: fb=0"},
        {"relay only", [](ClientPeerConnectData& d) { d.addFallbackConnection(relay()); }, true, nullptr},
        {"legacy path without its connection", [](ClientPeerConnectData& d) { d.connectedToLegacyDevice(nullptr); },
         false, "createFraming (4.5.6): Cannot create framing in state U_LOCAL: No micro connection registered."},
        {"micro device without tags and without transceiver",
         [](ClientPeerConnectData& d) {
             d.setAdditional(telvo::TSI(4, 5, 6), 0, withTags(false));
             d.addFallbackConnection(relay());
             d.connectedToUDevice(nullptr);
         },
         false, "createFraming (4.5.6): Cannot create framing in state U_REMOTE"},
        {"micro device with tags but no relay connection",
         [](ClientPeerConnectData& d) {
             d.setAdditional(telvo::TSI(4, 5, 6), 0, withTags(true));
             d.connectedToUDevice(nullptr);
         },
         false, "createFraming (4.5.6): Cannot create framing in state U_REMOTE"},
        {"micro device with tags over the relay",
         [](ClientPeerConnectData& d) {
             d.setAdditional(telvo::TSI(4, 5, 6), 0, withTags(true));
             d.addFallbackConnection(relay());
             d.connectedToUDevice(nullptr);
         },
         true, nullptr},
        {"micro device with its UDP path", [](ClientPeerConnectData& d) {
             d.connectedToUDevice(std::make_shared<telvo::test::FakeTransceiver>());
         },
         true, nullptr},
    };
    for (const Case& k : cases) {
        telvo::test::ScopedCapture capture;
        auto data = freshData();
        // The TSI is set before the path runs because both the log lines and the framing name
        // carry it. Paths that call setAdditional() pass the same 4, 5, 6, so the expected texts
        // hold for them too.
        data->setTsi(telvo::TSI(4, 5, 6));
        k.path(*data);
        // The tag is empty, so the framing name is just "(4.5.6)" with nothing after it.
        const auto framing = data->createFraming("");
        EXPECT_EQ(k.framing, framing != nullptr) << k.name;
        if (k.line != nullptr) {
            EXPECT_TRUE(capture->contains(k.line)) << k.name;
        }
        if (framing) {
            EXPECT_EQ("(4.5.6)", framing->name()) << k.name;
            // createFraming() hands the stored transceiver over, so the record no longer has one
            // afterwards. For relay cases the record had none to begin with.
            EXPECT_FALSE(data->transceiver()) << k.name << ": the transceiver went to the framing";
            framing->framingClose();
        }
    }
}

}  // namespace

namespace {

// The base record is the server's: its framing runs over the relay connections alone.
TEST(ConnectionData, TheBaseRecordMakesAServerFramingOverItsRelayConnections) {
    telvo::test::ScopedCapture capture;
    ConnectionData none(nullptr);
    EXPECT_FALSE(none.createFraming("srv"));
    // The tag stands directly before the message in the log, with no blank between them, whereas
    // the framing name further down is "(7.8.9) srv" with one.
    EXPECT_TRUE(capture->contains("(0.0.0) srvNo Transceiver created: fb=0"));

    ConnectionData relayed(nullptr);
    relayed.setTsi(telvo::TSI(7, 8, 9));
    relayed.addFallbackConnection(relay());
    const auto framing = relayed.createFraming("srv");
    ASSERT_TRUE(framing);
    EXPECT_EQ("(7.8.9) srv", framing->name());
    EXPECT_FALSE(framing->clientRole());
    framing->framingClose();
}

}  // namespace
