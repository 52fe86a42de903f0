// What an attacker on the path or a careless log level could otherwise get from the handshake.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/log.h"
#include "base/syslog.h"
#include "comm/handshake/facadeimpl_connect.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payloadnonce.h"
#include "support/log_capture.h"
#include "unit/handshake/exchange.h"

namespace telvo {
namespace {

using test::Bytes;
using test::Exchange;
using test::Hop;


// Renders n bytes in a row with the given printf format. A cell holds three characters and the
// terminator, just enough for "%02x "; with it, bytes 0x0A and 0xFF give "0a ff ".
std::string hexRun(const uint8_t* b, unsigned n, const char* format) {
    std::string s;
    char cell[4];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(cell, sizeof(cell), format, b[i]);
        s += cell;
    }
    return s;
}

TEST(HandshakeSecrets, NoLevelShowsTheKeySeedOrTheKeyMaterial) {
    test::ScopedCapture capture;
    test::ScopedAllLevels all{Log::PROTOCOL, Log::FACADE, Log::CRYPTO, Log::DEFAULT, Log::LOG};
    Exchange x;
    ASSERT_EQ(Exchange::CONNECTED, x.run());
    ASSERT_TRUE(x.client->startDataPhase());
    // Without a fair number of captured lines the searches below would pass while proving nothing.
    ASSERT_GT(capture->lines().size(), 20u);
    const auto& seed = x.client->crypto_->secretKey;
    const auto& material = seed.keyMaterial();
    for (const auto& line : capture->lines()) {
        for (const char* f : {"%02x ", "%02X ", "%02x", "%02X"}) {
            // Six bytes are enough to spot a partial dump, and bytes 8 to 13 stay within one row
            // if a dump breaks its lines every 8 or 16 bytes. The formats cover both letter cases,
            // with and without spaces.
            EXPECT_EQ(std::string::npos, line.find(hexRun(seed.initKey() + 8, 6, f))) << line;
            EXPECT_EQ(std::string::npos, line.find(hexRun(material.data() + 8, 6, f))) << line;
        }
    }
}

// Recomputes the connect request hash outside the code: pins the order of what is fed and the
// label that ends it, so that another implementation of either end agrees.
TEST(HandshakeSecrets, TheRequestHashIsTheDocumentedHmac) {
    auto& w = test::HandshakeWorld::instance();
    Exchange x;
    ASSERT_EQ(Exchange::CONNECTED, x.run());
    const Bytes& req = x.sent[Hop::REQ_TO_CO];
    const std::size_t cap = test::payloadOffset(req, Payload::CAPABILITY);
    ASSERT_NE(0u, cap);
    Bytes fed;
    fed.insert(fed.end(), w.user->getDER().begin(), w.user->getDER().end());
    fed.insert(fed.end(), w.device->getDER().begin(), w.device->getDER().end());
    const Version v;
    const uint32_t major = v.getMajor(), minor = v.getMinor();
    fed.push_back(1);
    for (uint32_t n : {major, minor}) {
        // Four bytes for each number, highest first: 4 becomes 00 00 00 04.
        for (int s = 24; s >= 0; s -= 8) fed.push_back(uint8_t(n >> s));
    }
    fed.insert(fed.end(), req.begin() + cap + 4, req.begin() + cap + 13);  // capability type, bits, mask
    const Bytes& conn = x.sent[Hop::CONN_TO_CO];
    // The whole connect packet, header included, up to its last 12 bytes, which are the hash
    // itself.
    fed.insert(fed.end(), conn.begin(), conn.end() - 12);
    const auto& key = x.client->crypto_->secretKey.keyMaterial();
    for (const char* label : {"telvo client", "telvo server"}) {
        Bytes all = fed;
        all.insert(all.end(), label, label + 12);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned macLength = 0;
        ASSERT_TRUE(HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), all.data(), all.size(), mac, &macLength));
        // HMAC-SHA1 gives 20 bytes, of which the packet carries the first 12. The server label has
        // to miss, which shows that the label really enters the hash.
        const bool same = std::memcmp(mac, conn.data() + conn.size() - 12, 12) == 0;
        EXPECT_EQ(std::string(label) == "telvo client", same) << label;
    }
    EXPECT_EQ(40u, std::strlen(connect_labels::CLIENT_MARKER));
}

// A notification answer needs no hash, so it may come from anyone on the path.
TEST(HandshakeMends, SyslogSettingsComeOnlyFromAVerifiedAnswer) {
    SyslogConfig remote;
    remote.host = "127.0.0.1";
    remote.port = 9;
    remote.enabled = true;
    remote.logSetting = "*.debug";
    test::ScopedCapture capture;
    test::ScopedAllLevels facade{Log::FACADE};
    {
        Exchange forged;
        forged.tamper = [&](Hop h, Bytes& b) {
            if (h != Hop::CONN_RSP_TO_CP) return;
            // hop() records a message after this hook has run, so sent already holds the seven
            // earlier ones, among them the connect request as the device received it. The
            // replacement answer is built from that request.
            auto request = test::arrive(forged.sent[Hop::CONN_TO_SP], forged.coEp);
            Packet p(2, *request, uint32_t(4242));
            p.insertPayload(std::make_shared<PayloadNotify>(0x8004, 0, nullptr));
            p.insertPayload(std::make_shared<PayloadSyslogConfig>(remote));
            ASSERT_TRUE(p.encode());
            b.assign(p.getOBuffer()->start(), p.getOBuffer()->start() + p.getOBuffer()->used());
        };
        ASSERT_EQ(Exchange::CLIENT_ERROR, forged.run());
        EXPECT_EQ(0x8004u, forged.client->notifyCode_);
        EXPECT_TRUE(capture->contains("Syslog config ignored"));
        // The capture is not cleared between the two blocks, so this must be checked before the
        // second one logs the same text.
        EXPECT_FALSE(capture->contains("Syslog config payload"));
    }
    {
        Exchange real;
        real.device->syslog_ = remote;
        ASSERT_EQ(Exchange::CONNECTED, real.run());
        EXPECT_TRUE(capture->contains("Syslog config payload"));
        // Replaces the settings taken from the answer with default ones, so that they do not
        // outlast this test.
        updateSyslogSettings(SyslogConfig());
    }
}

// Replaces the body of the first CRYPTO payload (keeping its code) with n bytes.
void inflateFirstCrypto(Bytes& b, unsigned n) {
    const std::size_t at = test::payloadOffset(b, Payload::CRYPTO);
    ASSERT_NE(0u, at);
    const std::size_t len = (std::size_t(b[at + 2]) << 8) | b[at + 3];
    // Keeps the four-byte head and the two code bytes. Both length fields are 16 bits wide, so the
    // sizes must stay below 65536: n = 2048 gives a payload length of 2054, bytes 08 06.
    Bytes out(b.begin(), b.begin() + at + 6);
    out.insert(out.end(), n, 0x5A);
    out.insert(out.end(), b.begin() + at + len, b.end());
    out[at + 2] = uint8_t((n + 6) >> 8);
    out[at + 3] = uint8_t(n + 6);
    out[14] = uint8_t(out.size() >> 8);
    out[15] = uint8_t(out.size());
    b = out;
}

TEST(HandshakeMends, AnOversizedRsaPayloadIsRefusedBeforeAnyKeyOperation) {
    test::ScopedCapture capture;
    // 16 blocks make 2048 bytes, which the size check still lets through; 17 make 2176, which it
    // refuses. All three sizes stall at the same hop, so only the log line tells a size refusal
    // from a later failure.
    for (unsigned blocks : {16u, 17u, 400u}) {
        capture->clear();
        Exchange x;
        x.tamper = [&](Hop h, Bytes& b) {
            if (h == Hop::CONN_TO_SP) inflateFirstCrypto(b, blocks * 128);
        };
        EXPECT_EQ(Exchange::STALLED, x.run());
        EXPECT_EQ(Hop::CONN_TO_SP, x.stalledAt);
        EXPECT_EQ(blocks > 16, capture->contains("RSA payload of " + std::to_string(blocks * 128) + " bytes refused"))
            << blocks;
    }
}

}  // namespace
}  // namespace telvo
