// The connection over a framing, with the framing's transport played by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/common/connection/connection_data.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "connection_test_support.h"
#include "fake_framing.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using telvo::Framing;
using telvo::FramingConnectionAdapter;
using telvo::test::FakeFraming;
// A steady clock, so that adjusting the system time cannot upset the measured waits.
typedef std::chrono::steady_clock Clock;

TEST(FramingAdapter, FramingResultsMapToReceiveStatuses) {
    // Only OK and NONE_AVAIL are harmless on the receive side. SEND_BUSY counts as an error here,
    // although send() turns it into a plain 0. The bare 9 and -1 check that numbers given without
    // a name also end as CS_ERROR.
    const std::pair<int, int> table[] = {
        {Framing::OK, AbstractConnection::CS_OK},           {Framing::NOTIFICATION, AbstractConnection::CS_ERROR},
        {Framing::NONE_AVAIL, AbstractConnection::CS_WOULD_BLOCK}, {Framing::RECV_FAIL, AbstractConnection::CS_ERROR},
        {Framing::SEND_BUSY, AbstractConnection::CS_ERROR}, {Framing::SEND_FAIL, AbstractConnection::CS_ERROR},
        {Framing::CLOSED, AbstractConnection::CS_CLOSED},   {Framing::ERR, AbstractConnection::CS_ERROR},
        {Framing::INV_OP, AbstractConnection::CS_ERROR},    {9, AbstractConnection::CS_ERROR},
        {-1, AbstractConnection::CS_ERROR},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.second, FramingConnectionAdapter::mapFramingToConnectionStatus(row.first)) << row.first;
}

TEST(FramingAdapter, ReceiveNeverBlocksAndDrainsAClosedFraming) {
    auto framing = std::make_shared<FakeFraming>("a");
    FramingConnectionAdapter adapter(framing, true);
    EXPECT_EQ("a", adapter.getName());
    // Smaller than the first message on purpose: the 5 bytes of "hello" need two reads, 4 and then
    // 1.
    char buffer[4];
    // Starts at 99 so that the check for 0 proves receive() sets the count even when it has
    // nothing to deliver.
    unsigned received = 99;
    const auto before = Clock::now();
    EXPECT_EQ(AbstractConnection::CS_WOULD_BLOCK, adapter.receive(buffer, sizeof buffer, received));
    EXPECT_LT(Clock::now() - before, 50ms);
    EXPECT_EQ(0u, received);

    framing->receive("hello", 0xF001);
    framing->receive("!", 0);
    // Closed before anything is read: the two queued messages must still come out, in three reads,
    // and only the fourth read may report CS_CLOSED.
    framing->framingClose();
    uint16_t tag = 0;
    EXPECT_EQ(AbstractConnection::CS_OK, adapter.receive(buffer, sizeof buffer, received, &tag));
    EXPECT_EQ("hell", std::string(buffer, received));
    EXPECT_EQ(0xF001, tag);
    // The rest of a split message comes alone. The buffer has room for "o" and "!" together, but
    // two messages are never joined in one read.
    EXPECT_EQ(AbstractConnection::CS_OK, adapter.receive(buffer, sizeof buffer, received, &tag));
    EXPECT_EQ("o", std::string(buffer, received));
    // The remainder keeps the tag of its own message; the next message's tag, 0, must not show up
    // yet.
    EXPECT_EQ(0xF001, tag);
    EXPECT_EQ(AbstractConnection::CS_OK, adapter.receive(buffer, sizeof buffer, received));
    EXPECT_EQ("!", std::string(buffer, received));
    EXPECT_EQ(AbstractConnection::CS_CLOSED, adapter.receive(buffer, sizeof buffer, received));
    EXPECT_EQ(0u, received);
}

TEST(FramingAdapter, GetReceiveStatusWaitsInWholeMilliseconds) {
    auto framing = std::make_shared<FakeFraming>();
    FramingConnectionAdapter adapter(framing, true);
    auto before = Clock::now();
    // The argument is in microseconds and is cut to whole milliseconds: 999 / 1000 gives 0, so the
    // call only looks and does not wait.
    EXPECT_EQ(AbstractConnection::CS_WOULD_BLOCK, adapter.getReceiveStatus(999));  // 0 ms
    EXPECT_LT(Clock::now() - before, 50ms);
    before = Clock::now();
    // 120000 microseconds make a wait of 120 ms. The bound below is 100 ms, to leave room for
    // timer inaccuracy.
    EXPECT_EQ(AbstractConnection::CS_WOULD_BLOCK, adapter.getReceiveStatus(120 * 1000));
    EXPECT_GE(Clock::now() - before, 100ms);

    // Delivers a message about 50 ms into a wait that may last 10 s. Returning within 5 s
    // therefore shows that the message ended the wait, not the limit.
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        framing->receive("x");
    });
    before = Clock::now();
    EXPECT_EQ(AbstractConnection::CS_OK, adapter.getReceiveStatus(10 * 1000 * 1000));
    EXPECT_LT(Clock::now() - before, 5s);
    // The thread uses the local framing by reference, so it has to finish before the test returns.
    late.join();
}

// A send has three outcomes: the number of bytes taken, 0 when the framing is busy and the caller
// may try again, and -1 with a logged reason for a closed or failed framing.
TEST(FramingAdapter, SendReportsTakenBusyAndFailed) {
    struct Case {
        Framing::result_t result;
        int returned;
        const char* line;
    };
    for (const Case& k : {Case{Framing::OK, 5, nullptr}, Case{Framing::SEND_BUSY, 0, nullptr},
                          Case{Framing::CLOSED, -1, "Framing was closed prior to sending "},
                          Case{Framing::SEND_FAIL, -1, "A framing error occurred when sending, ok was 5"}}) {
        // A fresh capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        telvo::test::ScopedCapture capture;
        auto framing = std::make_shared<FakeFraming>();
        framing->setSendResults({k.result});
        FramingConnectionAdapter adapter(framing, true);
        // Passed by pointer, since the tag is optional; the last send of this test leaves it out
        // and the framing then sees tag 0.
        uint16_t tag = 0xF00D;
        EXPECT_EQ(k.returned, adapter.send("hello", 5, &tag)) << k.result;
        if (k.line != nullptr) {
            EXPECT_TRUE(capture->contains(k.line)) << k.line;
        }
        if (k.result == Framing::OK) {
            ASSERT_EQ(1u, framing->sent().size());
            EXPECT_EQ("hello", framing->sent()[0].bytes);
            EXPECT_EQ(0xF00D, framing->sent()[0].tag);
            EXPECT_FALSE(framing->sent()[0].internal);
        }
    }
    auto framing = std::make_shared<FakeFraming>();
    FramingConnectionAdapter adapter(framing, true);
    EXPECT_EQ(3, adapter.send("abc", 3));
    EXPECT_EQ(0, framing->sent().at(0).tag);
}

TEST(FramingAdapter, SendAllWaitsForTheFramingsSendReadySignal) {
    auto framing = std::make_shared<FakeFraming>();
    // The first attempt is refused and the second is taken, so sendAll() can succeed only by
    // trying again.
    framing->setSendResults({Framing::SEND_BUSY, Framing::OK});
    FramingConnectionAdapter adapter(framing, true);
    std::thread ready([&] {
        std::this_thread::sleep_for(30ms);
        framing->readyToSend();
    });
    EXPECT_TRUE(adapter.sendAll("abcdef", 6, 0));
    ready.join();
    // The fake records accepted sends only. A single entry with all 6 bytes shows that the retry
    // sent the whole buffer and nothing went out twice.
    ASSERT_EQ(1u, framing->sent().size());
    EXPECT_EQ("abcdef", framing->sent()[0].bytes);
}

TEST(FramingAdapter, CloseClosesBothFramingsAndReportsTheirAnswer) {
    auto a = std::make_shared<FakeFraming>("a");
    auto b = std::make_shared<FakeFraming>("b");
    {
        FramingConnectionAdapter adapter(a, b, false);
        // The name lists the second framing first.
        EXPECT_EQ("b=>a", adapter.getName());
        EXPECT_FALSE(adapter.isOtherPeerMicroDevice());
        EXPECT_TRUE(adapter.isOpen());
        EXPECT_TRUE(adapter.isWriteable());
        // True because both fakes answer CLOSED, their default, which the adapter takes as a
        // successful close.
        EXPECT_TRUE(adapter.close());
        EXPECT_FALSE(adapter.isOpen());
        EXPECT_TRUE(adapter.isClosed());
        EXPECT_FALSE(adapter.isWriteable());
        EXPECT_EQ(1, a->closes());
        EXPECT_EQ(1, b->closes());
        // Answers true without closing anything again: the total of 2 for the first framing,
        // checked after the scope, leaves room only for this close() and the destructor.
        EXPECT_TRUE(adapter.closeRead());
    }
    // Destruction closes the first framing again and leaves the second alone.
    EXPECT_EQ(2, a->closes());
    EXPECT_EQ(1, b->closes());

    auto stubborn = std::make_shared<FakeFraming>();
    // The fake still marks itself closed, but it answers ERR. The adapter reports that answer, so
    // close() and forceClose() are false even though the framing is down.
    stubborn->setCloseResult(Framing::ERR);
    FramingConnectionAdapter adapter(stubborn, true);
    EXPECT_FALSE(adapter.close());
    EXPECT_FALSE(adapter.forceClose());
    EXPECT_FALSE(adapter.closeWrite());
}

TEST(FramingAdapter, DestructionClosesTheFraming) {
    auto framing = std::make_shared<FakeFraming>();
    { FramingConnectionAdapter adapter(framing, true); }
    // The test's own shared pointer keeps the framing alive past the adapter, so its state can
    // still be read here.
    EXPECT_TRUE(framing->isClosed());
}

TEST(FramingAdapterDeathTest, SendAndReceiveIsNotOffered) {
    // Other tests of this executable leave io threads running: a forked child would inherit
    // their locks, so the child runs the test again from the start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto framing = std::make_shared<FakeFraming>();
    FramingConnectionAdapter adapter(framing, true);
    char buffer[4];
    unsigned length = 0;
    int code = 0, exception = 0;
    // The call must end the process with exit code 1 instead of returning. That happens in the
    // child process, so the test itself carries on.
    EXPECT_EXIT(adapter.sendAndReceive(buffer, 4, 0, length, 10, 10, code, exception), testing::ExitedWithCode(1), "");
}

// A connect record whose framing is made by the test.
class ScriptedConnectData : public telvo::ClientPeerConnectData {
public:
    // The framing may be null, which plays a connect that has none to offer.
    explicit ScriptedConnectData(std::shared_ptr<Framing> framing)
        : ClientPeerConnectData(nullptr, nullptr), framing_(std::move(framing)) {}
    std::shared_ptr<Framing> createFraming(const std::string& name) override {
        EXPECT_EQ("", name);
        return framing_;
    }

private:
    std::shared_ptr<Framing> framing_;
};

// The three ways a record can reach a micro device all have to yield a connection that carries
// over the version, the url and the framing's name.
TEST(FramingAdapter, CreateWrapsMicroDevicePathsOnly) {
    using telvo::ClientPeerConnectData;
    struct Case {
        const char* name;
        std::function<void(ClientPeerConnectData&)> reach;
    };
    // Each row differs in the call that marks the record as connected. Two of them pass a null
    // transport, which is enough here because createFraming() is overridden and hands out the
    // test's framing.
    const Case cases[] = {
        {"U_LOCAL", [](ClientPeerConnectData& d) { d.connectedToLegacyDevice(nullptr); }},
        {"U_REMOTE", [](ClientPeerConnectData& d) { d.connectedToUDevice(nullptr); }},
        {"U_DIRECT", [](ClientPeerConnectData& d) { d.connectedToUDevice(std::make_shared<telvo::test::FakeTransceiver>()); }},
    };
    for (const Case& k : cases) {
        // Raises the levels of the connection log for this case, for the sake of the url lines
        // checked below.
        telvo::test::ScopedAllLevels levels({telvo::Log::CONNECTION});
        telvo::test::ScopedCapture capture;
        ScriptedConnectData data(std::make_shared<FakeFraming>("(1.2.3)"));
        k.reach(data);
        telvo::MicroInfo info;
        info[telvo::MicroInfo::VERSION] = "4.2";
        // U_LOCAL goes without a url, to cover the branch where the device overrides nothing.
        if (std::string(k.name) != "U_LOCAL") info[telvo::MicroInfo::URL] = "https://dd.example.test/d";
        data.setDeviceInfo(info);
        // Starts as success and must still be 0 after create(), which may not touch the code when
        // it succeeds.
        data.setEventCode(0);
        std::shared_ptr<AbstractConnection> connection;
        ASSERT_TRUE(FramingConnectionAdapter::create(connection, data)) << k.name;
        ASSERT_TRUE(connection);
        EXPECT_TRUE(connection->isOtherPeerMicroDevice());
        EXPECT_EQ("4.2", connection->microVersion());
        EXPECT_EQ("(1.2.3)", connection->getName());
        EXPECT_EQ(0, data.eventCode());
        if (std::string(k.name) == "U_LOCAL") {
            EXPECT_EQ("", connection->customUrl());
            EXPECT_TRUE(capture->contains("No custom url override from device"));
        } else {
            EXPECT_EQ("https://dd.example.test/d", connection->customUrl());
            EXPECT_TRUE(capture->contains("Using device custom html dd url 'https://dd.example.test/d'"));
        }
        // create() hands back the abstract type; the cast confirms which adapter is behind it, and
        // that it holds a framing.
        EXPECT_NE(nullptr, std::dynamic_pointer_cast<FramingConnectionAdapter>(connection)->framing());
    }
}

// A refusal must leave an error code behind, or the caller would see success without a connection.
// A code of 0 or -1 is replaced by 1000009, while an error the connect already set, such as
// 1000020, is kept because it tells more.
TEST(FramingAdapter, CreateRefusesWithAConnectionErrorNeverWithSuccess) {
    struct Case {
        const char* name;
        bool framing;
        bool microPath;
        int codeBefore;
        int codeAfter;
    };
    for (const Case& k : {Case{"no micro path, connect said success", true, false, 0, 1000009},
                          Case{"no micro path, connect said nothing", true, false, -1, 1000009},
                          Case{"no framing, connect said success", false, true, 0, 1000009},
                          Case{"no framing, connect failed its own way", false, true, 1000020, 1000020}}) {
        telvo::test::ScopedCapture capture;
        ScriptedConnectData data(k.framing ? std::make_shared<FakeFraming>() : nullptr);
        // Without this call the record has no micro device path, and create() refuses even though
        // a framing is on offer.
        if (k.microPath) data.connectedToUDevice(nullptr);
        data.setEventCode(k.codeBefore);
        std::shared_ptr<AbstractConnection> connection;
        EXPECT_FALSE(FramingConnectionAdapter::create(connection, data)) << k.name;
        EXPECT_FALSE(connection) << k.name;
        EXPECT_EQ(k.codeAfter, data.eventCode()) << k.name;
        // The line belongs to the first two rows only, where a framing exists but the path is
        // wrong. The rows without a framing are refused for another reason and must not log it.
        EXPECT_EQ(!k.microPath && k.framing, capture->contains("only micro devices supported")) << k.name;
    }
}

}  // namespace
