// Window codec, negotiation, handshake numbers and stream ids.
#include "scripted_host.h"

#include "utelvo/utelvo_stream.h"

#include <gtest/gtest.h>

using namespace streamtest;

namespace {

// Builds a 28-byte SYN by hand, independent of the encoder: a 14-byte header with idCP 5 and seq
// 10, two flag bytes, then six 16-bit options, high byte first. The options are receive packet
// size and window, send packet size and window, retransmissions and timeout, as the sender sees
// them.
std::vector<uint8_t> synBytes(uint16_t flags) {
    std::vector<uint8_t> b = {0x80, 1, 0, 5, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0};
    b.push_back(static_cast<uint8_t>(flags >> 8));
    b.push_back(static_cast<uint8_t>(flags));
    for (uint16_t v : {1400, 8, 1000, 16, 12, 1000}) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

}  // namespace

TEST(StreamWindow, AckNeedsItsAdvertisedWindow) {
    std::vector<uint8_t> b = {0x10, 1, 0, 1, 0, 2, 0, 0, 0, 7, 0, 0, 0, 40, 0x01, 0x02};
    telvo_win_info w{};
    // The header alone is 14 bytes and an ACK carries two more for its window. So 14 is refused
    // here although a FIN or RST of that length passes, 16 is accepted, and 13 doesn't even hold
    // the header.
    EXPECT_FALSE(telvo_stream_read_window(b.data(), 14, &w));
    w = {};
    ASSERT_TRUE(telvo_stream_read_window(b.data(), 16, &w));
    // High byte first: 0x01, 0x02 reads as 258, where swapped bytes would give 513.
    EXPECT_EQ(w.advertisedWindow, 0x0102);
    EXPECT_EQ(w.idCP, 1);
    EXPECT_EQ(w.idSP, 2);
    EXPECT_EQ(w.seq, 7u);
    EXPECT_EQ(w.ack, 40u);
    EXPECT_FALSE(telvo_stream_read_window(b.data(), 13, &w));
}

TEST(StreamWindow, TypeZeroIsRefused) {
    // Sixteen bytes would be enough for an ACK, so the refusal must come from the zero type and
    // not from the length.
    std::vector<uint8_t> b(16, 0);
    clearLog();
    telvo_win_info w{};
    EXPECT_FALSE(telvo_stream_read_window(b.data(), b.size(), &w));
    EXPECT_TRUE(logged("failed to read window"));
}

TEST(StreamWindow, FinAndRstNeedOnlyTheHeader) {
    for (uint8_t type : {0x50, 0x20}) {
        // Exactly the 14 header bytes, with no window behind them.
        std::vector<uint8_t> b = {type, 1, 0, 1, 0, 2, 0, 0, 0, 7, 0, 0, 0, 40};
        telvo_win_info w{};
        EXPECT_TRUE(telvo_stream_read_window(b.data(), b.size(), &w)) << int(type);
        EXPECT_EQ(w.type, type);
    }
}

TEST(StreamWindow, SynFlagsAndShortSyn) {
    clearLog();
    auto b = synBytes(0x0003);
    telvo_win_info w{};
    ASSERT_TRUE(telvo_stream_read_window(b.data(), b.size(), &w));
    EXPECT_EQ(w.cfg.enableWSRF, 1);
    EXPECT_EQ(w.cfg.enableSACK, 1);
    EXPECT_TRUE(logged("WSRF: Enabled by peer"));
    EXPECT_TRUE(logged("SACK: Enabled by peer"));
    // The sender's receive values become our send values and the other way round.
    EXPECT_EQ(w.cfg.xmitPacketSize, 1400);
    EXPECT_EQ(w.cfg.xmitWinSize, 8);
    EXPECT_EQ(w.cfg.recvPacketSize, 1000);
    EXPECT_EQ(w.cfg.recvWinSize, 16);
    EXPECT_EQ(w.cfg.maxRetrans, 12);
    EXPECT_EQ(w.cfg.timeoutMsec, 1000);

    // The set bit is now in the high flag byte. A reader that swapped the two bytes would see
    // 0x0001 and switch an option on.
    b = synBytes(0x0100);
    w = {};
    ASSERT_TRUE(telvo_stream_read_window(b.data(), b.size(), &w));
    EXPECT_EQ(w.cfg.enableWSRF, 0);
    EXPECT_EQ(w.cfg.enableSACK, 0);
    w = {};
    // One byte short of the full 28, so the last option is incomplete.
    EXPECT_FALSE(telvo_stream_read_window(b.data(), 27, &w));
}

TEST(StreamWindow, EncodeLengthsAndRoundTripOfSyn) {
    telvo_win_info w = window(TELVO_WIN_SYN, 10, 0);
    w.idCP = 3;
    w.cfg = makeConfig(1400, 8);
    // Made different from the 1400 receive size so that the exchange shows. Encoding writes 1400
    // as the receive size, and reading it back yields xmitPacketSize 1400 and recvPacketSize 1000.
    w.cfg.xmitPacketSize = 1000;
    uint8_t bytes[TELVO_WIN_MAX_LENGTH];
    uint16_t length = 0;
    ASSERT_TRUE(telvo_stream_encode_window(&w, bytes, &length));
    EXPECT_EQ(length, 28);
    // The payload length is the encoded length plus 4, here 28 + 4. The table below holds the
    // other types to the same difference.
    EXPECT_EQ(telvo_stream_window_payload_length(&w), 32);
    EXPECT_EQ(bytes[15], 3);  // WSRF + SACK
    telvo_win_info back{};
    ASSERT_TRUE(telvo_stream_read_window(bytes, length, &back));
    EXPECT_EQ(back.cfg.xmitPacketSize, 1400);
    EXPECT_EQ(back.cfg.recvPacketSize, 1000);
    EXPECT_EQ(back.idCP, 3);

    struct Case {
        uint8_t type;
        uint16_t length, payload;
    } cases[] = {{0x10, 16, 20}, {0x90, 28, 32}, {0x50, 14, 18}, {0x20, 14, 18}};
    for (const auto& c : cases) {
        telvo_win_info x = window(c.type, 1, 2, 3);
        ASSERT_TRUE(telvo_stream_encode_window(&x, bytes, &length));
        EXPECT_EQ(length, c.length) << int(c.type);
        EXPECT_EQ(telvo_stream_window_payload_length(&x), c.payload) << int(c.type);
    }
}

// The answer takes its seq from the incoming ack, 40, and acknowledges one past the incoming seq,
// 7 + 1 = 8. Version and both ids are copied as they are; the ids are not swapped.
TEST(StreamWindow, RstAnswer) {
    telvo_win_info in = window(TELVO_WIN_ACK, 7, 40);
    in.version = 3;
    in.idCP = 9;
    in.idSP = 11;
    telvo_win_info out{};
    telvo_stream_make_rst_response_window(&in, &out);
    EXPECT_EQ(out.type, TELVO_WIN_RST);
    EXPECT_EQ(out.seq, 40u);
    EXPECT_EQ(out.ack, 8u);
    EXPECT_EQ(out.version, 3);
    EXPECT_EQ(out.idCP, 9);
    EXPECT_EQ(out.idSP, 11);
}

TEST(StreamWindow, TypeNames) {
    EXPECT_STREQ(telvo_stream_window_type_name(0x80), "SYN");
    EXPECT_STREQ(telvo_stream_window_type_name(0x90), "SYN|ACK");
    EXPECT_STREQ(telvo_stream_window_type_name(0x10), "ACK");
    EXPECT_STREQ(telvo_stream_window_type_name(0x50), "FIN|ACK");
    EXPECT_STREQ(telvo_stream_window_type_name(0x20), "RST");
    // The whole byte is matched, not single bits: 0x30 combines the ACK and RST bits but has no
    // name. The result is still a usable string.
    EXPECT_STREQ(telvo_stream_window_type_name(0x30), "?");
}

TEST(StreamNegotiation, SmallerSizesAndWindowsNeverZeroThroughThePeer) {
    telvo_stream_tcb tcb{};
    // The negotiation compares these starting values with the peer's and leaves the outcome in
    // tcb.cfg.
    tcb.initialCfg = makeConfig(1400, 1000);
    telvo_stream_config peer{};
    // The peer's options say recv 500/8, xmit 1400/0; seen from here that is xmit 500/8, recv 1400/0.
    peer.xmitPacketSize = 500;
    peer.xmitWinSize = 8;
    peer.recvPacketSize = 1400;
    peer.recvWinSize = 0;
    // The peer's retransmission count and timeout don't make it into the result, which stays at 12
    // and 1000. Its WSRF and SACK settings do.
    peer.maxRetrans = 20;
    peer.timeoutMsec = 100;
    peer.enableWSRF = 0;
    peer.enableSACK = 1;
    telvo_limit_stream_config(&tcb, &peer);
    EXPECT_EQ(tcb.cfg.recvPacketSize, 1400);
    // The smaller of 1000 and 0 is 0, which is raised to 1 so that the window can't close for good
    // through the peer's options.
    EXPECT_EQ(tcb.cfg.recvWinSize, 1);
    EXPECT_EQ(tcb.cfg.xmitPacketSize, 500);
    EXPECT_EQ(tcb.cfg.xmitWinSize, 8);
    EXPECT_EQ(tcb.cfg.maxRetrans, 12);
    EXPECT_EQ(tcb.cfg.timeoutMsec, 1000);
    EXPECT_EQ(tcb.cfg.enableWSRF, 0);
    EXPECT_EQ(tcb.cfg.enableSACK, 1);
}

// Walks the three-way handshake one packet at a time. sent is never emptied here, so an index
// counts from the endpoint's first packet, and each step relies on the state left by the one
// before.
TEST(StreamNegotiation, HandshakeNumbersOfBothSides) {
    Endpoint initiator(makeConfig(1400, 8));
    Endpoint acceptor(makeConfig(1000, 4, false));
    initiator.open();
    EXPECT_EQ(initiator.state(), ST_SYN_SENT);
    // open() only makes the SYN due; check() sends it.
    EXPECT_LE(initiator.nextEvent(), now());
    initiator.check();
    ASSERT_EQ(initiator.sent.size(), 1u);
    EXPECT_EQ(initiator.sent[0].type, TELVO_WIN_SYN);
    EXPECT_EQ(initiator.sent[0].seq, 10u);
    EXPECT_EQ(initiator.sent[0].ack, 0u);

    acceptor.deliver(initiator.sent[0]);
    EXPECT_EQ(acceptor.state(), ST_SYN_RCVD);
    // The SYN uses up number 10, so the acceptor expects 11 next and acknowledges that below.
    EXPECT_EQ(acceptor.tcb().recvNext, 11u);
    EXPECT_EQ(acceptor.tcb().xmitSeq, 30u);
    EXPECT_EQ(acceptor.tcb().advertisedWindowEnd, 4u);  // the SYN's ack 0 plus the window
    EXPECT_EQ(acceptor.tcb().cfg.recvPacketSize, 1000);
    // The smaller of the two windows, 8 and 4, wins. In the same way the packet sizes settle at
    // 1000.
    EXPECT_EQ(acceptor.tcb().cfg.xmitWinSize, 4);
    EXPECT_EQ(acceptor.tcb().cfg.enableWSRF, 1);  // the initiator asked for it
    // The acceptor chooses idSP and keeps the initiator's idCP. The initiator learns idSP from the
    // SYN|ACK.
    EXPECT_NE(acceptor.s.idSP, 0);
    EXPECT_EQ(acceptor.s.idCP, initiator.s.idCP);
    acceptor.check();
    ASSERT_EQ(acceptor.sent.size(), 1u);
    EXPECT_EQ(acceptor.sent[0].type, TELVO_WIN_SYN_ACK);
    EXPECT_EQ(acceptor.sent[0].seq, 30u);
    EXPECT_EQ(acceptor.sent[0].ack, 11u);

    initiator.deliver(acceptor.sent[0]);
    EXPECT_EQ(initiator.state(), ST_OPEN);
    EXPECT_EQ(initiator.accepts, 1);
    EXPECT_EQ(initiator.tcb().xmitSeq, 11u);
    // Unlike the SYN, the SYN|ACK doesn't use up its number: the initiator still expects 30, which
    // is also the acceptor's xmitSeq.
    EXPECT_EQ(initiator.tcb().recvNext, 30u);
    EXPECT_EQ(initiator.s.idSP, acceptor.s.idSP);
    EXPECT_EQ(initiator.tcb().cfg.xmitPacketSize, 1000);
    // The final ACK leaves during deliver(), with no check() in between, whereas the SYN and
    // SYN|ACK each waited for one.
    ASSERT_EQ(initiator.sent.size(), 2u);
    EXPECT_EQ(initiator.sent[1].type, TELVO_WIN_ACK);
    EXPECT_EQ(initiator.sent[1].seq, 11u);

    acceptor.deliver(initiator.sent[1]);
    EXPECT_EQ(acceptor.state(), ST_OPEN);
    EXPECT_EQ(acceptor.accepts, 1);
}

TEST(StreamNegotiation, AckNumberAndWindowFollowWsrf) {
    telvo_stream_tcb tcb{};
    tcb.cfg = makeConfig(1400, 10, true);
    tcb.streamState = ST_OPEN;
    tcb.recvNext = 20;
    // Three ahead of recvNext. With WSRF in the open state the ack moves up to 23 and the window
    // shrinks to 10 - 3 = 7, so the end of the window stays at 30, the same as 20 + 10 without
    // WSRF.
    tcb.recvInOrderNext = 23;
    EXPECT_EQ(utelvo_stream_ack_number_to_send(&tcb), 23u);
    EXPECT_EQ(utelvo_stream_advertised_window_size(&tcb), 7);
    // WSRF is still on here, but before the stream is open recvInOrderNext is not used.
    tcb.streamState = ST_SYN_RCVD;
    EXPECT_EQ(utelvo_stream_ack_number_to_send(&tcb), 20u);
    EXPECT_EQ(utelvo_stream_advertised_window_size(&tcb), 10);
    tcb.streamState = ST_OPEN;
    tcb.cfg.enableWSRF = 0;
    EXPECT_EQ(utelvo_stream_ack_number_to_send(&tcb), 20u);
    EXPECT_EQ(utelvo_stream_advertised_window_size(&tcb), 10);
}

TEST(StreamIds, InitiatorIdsSkipZeroAndWrap) {
    captureLog(false);
    telvo_stream_s s{};
    utelvo_stream_init_data_structure(&s);
    s.tcb.initialCfg = makeConfig(1400, 8);
    telvo_stream_tcb_open(&s);
    uint16_t first = s.idCP;
    EXPECT_NE(first, 0);
    // There are 65535 nonzero 16-bit ids. The first open took one and this loop takes 65534 more,
    // so the open after it must return to the first id. Comparing with first avoids relying on
    // where the numbering starts.
    for (int i = 0; i < 65534; ++i) {
        telvo_stream_tcb_open(&s);
        ASSERT_NE(s.idCP, 0);
    }
    telvo_stream_tcb_open(&s);
    captureLog(true);
    EXPECT_EQ(s.idCP, first);
}
