// The engine's host in this library: registry, clock, log, and stream errors and configuration.
#include "comm/streaming/stream_singleton.h"
#include "comm/streaming/streamc_error.h"
#include "comm/streaming/streamingadapter.h"
#include "support/log_capture.h"
#include "utelvo/utelvo_stream_host.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <vector>

using namespace telvo;

namespace {

// A stream object stand-in: it embeds a record and passes every packet to its partner's queue.
class FakeHost : public StreamEngineHost, public std::enable_shared_from_this<FakeHost> {
public:
    FakeHost() { utelvo_stream_init_data_structure(&record_); }
    // This body runs before the members are destroyed, so the segment buffers the record points to
    // still exist while it is released.
    ~FakeHost() override { telvo_stream_tcb_release(&record_); }

    // The address of the embedded record is the key under which the registry finds this host, so
    // it must stay the same while the host is registered.
    telvo_stream_s* engineRecord() override { return &record_; }
    // Nothing is encoded: the header fields are taken from the record and kept in sent, and the
    // test itself feeds them to the other engine. Payload and SACK data are dropped, so this host
    // suits handshakes but not data transfer.
    bool buildAndSendPacket(uint8_t type, uint32_t seq, const uint8_t*, uint16_t, const uint8_t*, uint16_t,
                            const telvo_stream_sack_data*) override {
        telvo_win_info w{};
        w.type = type;
        w.version = 1;
        w.idCP = record_.idCP;
        w.idSP = record_.idSP;
        w.seq = seq;
        w.ack = utelvo_stream_ack_number_to_send(&record_.tcb);
        w.advertisedWindow = utelvo_stream_advertised_window_size(&record_.tcb);
        w.cfg = record_.tcb.cfg;
        // The host writes back the number it has just put in the packet, so that the record agrees
        // with what the other side was told.
        record_.tcb.ackSent = w.ack;
        sent.push_back(w);
        return true;
    }
    void accept() override { ++accepts; }
    void reset() override { ++resets; }
    // Sizes come from cfg, not initialCfg, so cfg must be settled before this call. The vectors
    // own the segments and the record only borrows them; the pointers are taken after assign(),
    // which may move the storage.
    bool initBuffers() override {
        xmit_.assign(record_.tcb.cfg.xmitWinSize, telvo_stream_xmit_segment{});
        recv_.assign(record_.tcb.cfg.recvWinSize, telvo_stream_recv_segment{});
        record_.tcb.xmitBuffers = xmit_.data();
        record_.tcb.recvBuffers = recv_.data();
        return true;
    }
    // Constantly true, so a false from utelvo_stream_is_connection_reliable() in these tests means
    // that no host was found.
    bool isConnectionReliable() override { return true; }

    std::vector<telvo_win_info> sent;
    int accepts = 0;
    int resets = 0;

private:
    telvo_stream_s record_{};
    std::vector<telvo_stream_xmit_segment> xmit_;
    std::vector<telvo_stream_recv_segment> recv_;
};

// One registry serves the whole process, so each test that adds a host also removes its record
// before it ends.
StreamSingleton& registry() { return *StreamSingleton::accessInstance(); }

FramingStreamConfig defaults() {
    FramingStreamConfig c;
    c.recvWindow = c.sendWindow = 1000;
    c.recvPacketSize = c.sendPacketSize = 1400;
    c.maxRetrans = 12;
    c.timeoutMsec = 1000;
    c.wsrf = c.sack = true;
    return c;
}

}  // namespace

TEST(StreamRegistry, FindsLiveHostsOnly) {
    auto host = std::make_shared<FakeHost>();
    telvo_stream_s* record = host->engineRecord();
    registry().add(host);
    EXPECT_EQ(registry().getStream(record), host);
    registry().remove(record);
    EXPECT_EQ(registry().getStream(record), nullptr);
    // The engine's callbacks know only the record and look up its host in the registry. With no
    // entry they report failure, although the host object itself is still alive here.
    EXPECT_FALSE(build_and_send_packet(record, TELVO_WIN_RST, 1, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_FALSE(utelvo_stream_init_buffers(record));
    EXPECT_FALSE(utelvo_stream_is_connection_reliable(record));

    registry().add(host);
    std::weak_ptr<FakeHost> weak = host;
    // From here on the record pointer is only a lookup key. The object it pointed into is gone, so
    // it must not be dereferenced.
    host.reset();
    EXPECT_TRUE(weak.expired());  // the registry kept nothing alive
    EXPECT_EQ(registry().getStream(record), nullptr);
    registry().remove(record);
}

TEST(StreamRegistry, SecondHostAtTheSameRecordReplacesTheFirst) {
    // A second host that claims a foreign record: it returns the pointer it was given, not the
    // record embedded in its own base.
    struct Other : FakeHost {
        explicit Other(telvo_stream_s* r) : r_(r) {}
        telvo_stream_s* engineRecord() override { return r_; }
        telvo_stream_s* r_;
    };
    auto first = std::make_shared<FakeHost>();
    auto second = std::make_shared<Other>(first->engineRecord());
    registry().add(first);
    registry().add(second);
    EXPECT_EQ(registry().getStream(first->engineRecord()), second);
    // A single removal is enough, since the second add replaced the entry for this address instead
    // of adding another.
    registry().remove(first->engineRecord());
}

TEST(StreamRegistry, CallbacksReachTheHostOfTheRecord) {
    // A handshake through the adapter: each engine's packets are handed to the other.
    auto a = std::make_shared<FakeHost>(), b = std::make_shared<FakeHost>();
    registry().add(a);
    registry().add(b);
    for (auto* h : {a.get(), b.get()}) {
        initStreamConfig(*h->engineRecord(), defaults());
        // Set after initStreamConfig(), which would overwrite it with the 1000 from defaults().
        // Small windows are all a handshake needs.
        h->engineRecord()->tcb.initialCfg.recvWinSize = 8;
        h->engineRecord()->tcb.initialCfg.xmitWinSize = 8;
    }
    telvo_stream_tcb_open(a->engineRecord());
    // Opening alone does not put the packet in sent; this call makes the engine emit it through
    // the registry and buildAndSendPacket().
    telvo_stream_tcb_check_xmit(a->engineRecord(), true, false);
    ASSERT_EQ(a->sent.size(), 1u);
    telvo_stream_sack_data none{};
    telvo_stream_tcb_event(b->engineRecord(), &a->sent[0], nullptr, 0, &none);
    telvo_stream_tcb_check_xmit(b->engineRecord(), true, false);
    ASSERT_EQ(b->sent.size(), 1u);
    EXPECT_EQ(b->sent[0].type, TELVO_WIN_SYN_ACK);
    telvo_stream_tcb_event(a->engineRecord(), &b->sent[0], nullptr, 0, &none);
    // The newest packet of a, expected to be its answer to the SYN-ACK. Only with it can b
    // complete the handshake and call accept().
    telvo_stream_tcb_event(b->engineRecord(), &a->sent.back(), nullptr, 0, &none);
    EXPECT_EQ(a->accepts, 1);
    EXPECT_EQ(b->accepts, 1);
    EXPECT_TRUE(utelvo_stream_is_connection_reliable(a->engineRecord()));
    // The release reaches the host's reset() through the registry, so it has to happen before the
    // records are removed.
    utelvo_stream_release(a->engineRecord());
    EXPECT_EQ(a->resets, 1);
    registry().remove(a->engineRecord());
    registry().remove(b->engineRecord());
}

TEST(StreamAdapter, Stamps) {
    uint64_t now = telvoGetStamp();
    // A stamp taken just now must count as passed even if the clock has not moved since.
    EXPECT_TRUE(telvoIsStampPassed(now));
    EXPECT_FALSE(telvoIsStampPassed(now + 60000));
    uint64_t past = 0;
    // A negative offset sets a stamp in the past. The differences below are unsigned, so a stamp
    // wrongly placed in the future would wrap to a huge number and break the upper bound.
    telvoSetFutureStamp(&past, -5);
    EXPECT_GE(now, past - 0);
    EXPECT_LE(telvoGetStamp() - past, 5u + 1000u);
    EXPECT_GE(telvoGetStamp() - past, 5u);
    // First minus second, with a sign: 10 - 25 gives -15.
    EXPECT_EQ(telvoStampDiff(10, 25), -15);
    // Only the low 32 bits survive the conversion: 0x100000005 becomes 5.
    EXPECT_EQ(telvoStampDiff2ms(0x100000005LL), 5);
    EXPECT_TRUE(telvoStampLess(1, 2));
    EXPECT_TRUE(telvoStampLessOrEqual(2, 2));
    uint64_t s = 50;
    // The stored stamp can only go down: 70 leaves 50 in place, while 20 replaces it.
    telvo_update_min_stamp(&s, 70);
    EXPECT_EQ(s, 50u);
    telvo_update_min_stamp(&s, 20);
    EXPECT_EQ(s, 20u);
}

TEST(StreamAdapter, LevelMapping) {
    // Each level is a single bit, and the user levels do not follow numeric order. The last case,
    // 3, combines two bits, matches no level and falls back to trace.
    const std::pair<int, LogMask::log_t> cases[] = {
        {1, LogMask::fatal},   {2, LogMask::error},  {4, LogMask::warn},   {8, LogMask::info},
        {16, LogMask::debug},  {64, LogMask::user2}, {128, LogMask::user1}, {256, LogMask::user3},
        {512, LogMask::state}, {32, LogMask::trace}, {3, LogMask::trace}};
    for (const auto& c : cases) EXPECT_EQ(utelvo_to_telvo_logmask(c.first), c.second) << c.first;
}

TEST(StreamAdapter, LongLinesAreCutAndMaskedLevelsWriteNothing) {
    test::ScopedCapture capture;
    std::string text(1500, 'x');
    // With trace masked, the first call must leave nothing behind; the same call is then repeated
    // with trace enabled.
    Log::disableEnum(Log::DEFAULT, LogMask::trace, __FILE__, __LINE__);
    stream_log(32, "utelvo/src/utelvo/utelvo_stream_window", 1, "%s", text.c_str());
    EXPECT_EQ(capture->count(std::string(100, 'x')), 0u);
    Log::enableEnum(Log::DEFAULT, LogMask::trace, __FILE__, __LINE__);
    stream_log(32, "utelvo/src/utelvo/utelvo_stream_window", 1, "%s", text.c_str());
    // Switched off again at once, because the mask belongs to the process and would otherwise let
    // trace lines of later tests through.
    Log::disableEnum(Log::DEFAULT, LogMask::trace, __FILE__, __LINE__);
    // Of the 1500 characters exactly 1023 remain: a run of 1023 is found once and a run of 1024
    // not at all.
    ASSERT_EQ(capture->count(std::string(1023, 'x')), 1u);
    EXPECT_EQ(capture->count(std::string(1024, 'x')), 0u);
    // Level 2 maps to error, so this line appears although trace is off again.
    stream_log_buffer(2, "utelvo/src/utelvo/utelvo_stream", 2, "\x01\x02", 2, "dump %d", 7);
    EXPECT_TRUE(capture->contains("dump 7"));
}

TEST(StreamErrors, MessagesAndCategory) {
    // The position in this array is the error code, so the order matters.
    const char* expected[] = {"Ok", "Stream Closed", "Invalid Stream", "Read or write error", "Argument Error",
                              "Unable to acknowledge data", "Acknowledging too much data"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(get_streamc_error_category()->message(i), expected[i]);
    // Codes just outside the table, 7 above and -1 below, get a generic text with the number
    // instead of reading past the table.
    EXPECT_EQ(get_streamc_error_category()->message(7), "default stream error message 7");
    EXPECT_EQ(get_streamc_error_category()->message(-1), "default stream error message -1");
    EXPECT_STREQ(get_streamc_error_category()->name(), "Stream errors");
    EXPECT_EQ(make_error_code(UTELVO_STREAM_RW_ERROR), make_error_code(UTELVO_STREAM_RW_ERROR));
    EXPECT_EQ(make_error_code(UTELVO_STREAM_RW_ERROR).value(), 3);
    EXPECT_EQ(make_error_code(UTELVO_STREAM_CLOSED).message(), "Stream Closed");
    EXPECT_NE(make_error_code(UTELVO_STREAM_OK), make_error_code(UTELVO_STREAM_CLOSED));
}

TEST(StreamConfig, PrintedForm) {
    std::ostringstream os;
    os << defaults();
    // Each pair reads window*packet size, and retrans reads count*timeout in milliseconds.
    EXPECT_EQ(os.str(), "Cfg{xmit:1000*1400, recv:1000*1400, retrans:12*1000 +WSRF +SACK}");
    FramingStreamConfig zero = defaults();
    zero.recvWindow = 0;
    zero.wsrf = zero.sack = false;
    // Empties the stream's text; otherwise the second form would be appended to the first.
    os.str("");
    os << zero;
    EXPECT_EQ(os.str(), "Cfg{xmit:1000*1400, recv:0*1400, retrans:12*1000 -WSRF -SACK}");
}

TEST(StreamConfig, CopiedIntoTheRecordWithTimingFromTheStore) {
    telvo_stream_s record{};
    FramingStreamConfig c = defaults();
    // Receive and send values are made to differ, so that swapped fields would show: windows 7 and
    // 1000, packet sizes 1400 and 900, and one flag on with the other off.
    c.recvWindow = 7;
    c.sendPacketSize = 900;
    c.sack = false;
    initStreamConfig(record, c);
    EXPECT_EQ(record.tcb.initialCfg.recvWinSize, 7);
    EXPECT_EQ(record.tcb.initialCfg.xmitWinSize, 1000);
    EXPECT_EQ(record.tcb.initialCfg.xmitPacketSize, 900);
    EXPECT_EQ(record.tcb.initialCfg.recvPacketSize, 1400);
    EXPECT_EQ(record.tcb.initialCfg.enableWSRF, 1);
    EXPECT_EQ(record.tcb.initialCfg.enableSACK, 0);
    EXPECT_EQ(record.defaultTimeoutMsec, 1000);
    EXPECT_EQ(record.minRetrans, 6);
    EXPECT_EQ(record.maxRetransmissionTime, 16000);
}
