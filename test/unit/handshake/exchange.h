#pragma once

// The whole connect handshake in one process: a client context, a basestation context and a
// device context pass their messages as bytes, hop by hop, through a hook that may change them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "base/configuration.h"
#include "comm/handshake/facade.h"
#include "comm/handshake/facadecontext_co_cp_sp.h"
#include "comm/handshake/facadecontext_cp_sp.h"
#include "comm/handshake/facadecontext_sp_cp.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "crypto/cryptocontext.h"
#include "support/handshake_pki.h"
#include "unit/config/test_dirs.h"

namespace telvo::test {

typedef std::vector<uint8_t> Bytes;

// Hops in the order the bytes travel.
enum Hop { REQ_TO_CO, REQ_TO_SP, REQ_RSP_TO_CO, REQ_RSP_TO_CP, CONN_TO_CO, CONN_TO_SP, CONN_RSP_TO_CO, CONN_RSP_TO_CP };

inline Bytes wire(const std::shared_ptr<Facade>& f) {
    if (!f || !f->packet() || !f->packet()->getOBuffer()) return Bytes();
    auto b = f->packet()->getOBuffer();
    return Bytes(b->start(), b->start() + b->used());
}

inline std::shared_ptr<Packet> arrive(const Bytes& bytes, const UdpEndpoint& from) {
    return std::make_shared<Packet>(BufAccess(bytes.data(), static_cast<unsigned>(bytes.size())), Endpoint(from));
}

inline UdpEndpoint ep(const char* address, unsigned short port) {
    return UdpEndpoint(boost::asio::ip::make_address(address), port);
}

// Configuration and certificates, once per test program.
struct HandshakeWorld {
    static HandshakeWorld& instance() {
        static HandshakeWorld w;
        return w;
    }
    TempDir dir;
    HandshakePki pki{dir.path()};
    CertificatePtr user = Certificate::createFromFileWithKey(pki.userCert, pki.userKey, "", true);
    CertificatePtr device = Certificate::createFromFileWithKey(pki.deviceCert, pki.deviceKey, "", true);
    CertificatePtr group = Certificate::createFromFileWithKey(pki.groupCert, pki.groupKey, "", true);
    CertificatePtr stranger = Certificate::createFromFileWithKey(pki.strangerCert, pki.strangerKey, "", true);
    std::shared_ptr<CertificateRootStore> roots = std::make_shared<CertificateRootStore>();

private:
    HandshakeWorld() {
        writeText(dir / "cfg/telvo_config.ini", "");
        Configuration::instance->readConfigFile(dir / "cfg", true, "");
        roots->insert(Certificate::createFromFile(pki.caCert, true));
    }
};

// Reading the configuration file sets the log levels it names (the built-in ones here), so the
// world is made before the first test: a test that raises a module's levels and then makes the
// program's first exchange would otherwise lose them to that reading.
struct HandshakeWorldFirst : ::testing::Environment {
    void SetUp() override { HandshakeWorld::instance(); }
};
inline ::testing::Environment* const kHandshakeWorldFirst =
    ::testing::AddGlobalTestEnvironment(new HandshakeWorldFirst);

struct Exchange {
    // Reached at the end of run(): how far the bytes got.
    enum Outcome { CONNECTED, CLIENT_ERROR, STALLED };

    std::shared_ptr<FacadeContextCP_SP> client;
    std::shared_ptr<FacadeContextCO_CP_SP> co;
    std::shared_ptr<FacadeContextSP_CP> device;
    std::string deviceId = "device-1";
    UdpEndpoint clientEp = ep("127.0.0.1", 40001), coEp = ep("127.0.0.2", 5566), deviceEp = ep("127.0.0.3", 40003);
    std::function<void(Hop, Bytes&)> tamper = [](Hop, Bytes&) {};
    std::vector<Bytes> sent;  // what left each hop, after the hook
    Hop stalledAt = REQ_TO_CO;

    explicit Exchange(int p2pEncryption = 0, uint16_t deviceCode = 8970) {
        auto& w = HandshakeWorld::instance();
        client = std::make_shared<FacadeContextCP_SP>(1001, 2, true);
        client->crypto_->localCertificate = w.user;
        client->p2pEncryption_ = p2pEncryption;
        client->setMaxRetransmissions(6);
        co = std::make_shared<FacadeContextCO_CP_SP>(0x1122334455667788ull);
        device = std::make_shared<FacadeContextSP_CP>(4242, 1);
        device->crypto_->localCertificate = w.device;
        device->roots_ = w.roots;
        device->setMicroCryptoCode(deviceCode);
        device->stunServer_ = ep("127.0.0.9", 3478);
        device->gateway_ = TcpEndpoint(boost::asio::ip::make_address("127.0.0.8"), 443);
        device->microInfo_.emplace(1, "4.2.0");
        device->ownIpx_ = IPXdata(ep("127.0.0.3", 40003), ep("127.0.0.3", 40003), 0);
        client->ownIpx_ = IPXdata(ep("127.0.0.1", 40001), ep("127.0.0.1", 40001), 0);
    }

    Bytes hop(Hop h, const std::shared_ptr<Facade>& f) {
        Bytes b = wire(f);
        tamper(h, b);
        sent.push_back(b);
        return b;
    }

    // Client -> CO -> device -> CO -> client for one request; the answer's bytes or empty.
    Bytes through(Hop first, const std::shared_ptr<Facade>& request) {
        Bytes b = hop(first, request);
        bool toClient = true;
        auto m = co->analyse(arrive(b, clientEp));
        auto fwd = m ? co->factorySender(m, toClient) : nullptr;
        if (!fwd || toClient) return stall(first);
        b = hop(Hop(first + 1), fwd);
        auto r = device->analyse(arrive(b, coEp));
        auto rsp = r ? device->factorySender(r) : nullptr;
        if (!rsp) return stall(Hop(first + 1));
        b = hop(Hop(first + 2), rsp);
        m = co->analyse(arrive(b, deviceEp));
        fwd = m ? co->factorySender(m, toClient) : nullptr;
        if (!fwd || !toClient) return stall(Hop(first + 2));
        return hop(Hop(first + 3), fwd);
    }

    Bytes stall(Hop h) {
        stalledAt = h;
        return Bytes();
    }

    Outcome run() {
        auto& w = HandshakeWorld::instance();
        auto req = client->factoryCpReqSpRequest(2, deviceId);
        if (!req) return stall(REQ_TO_CO), STALLED;
        Bytes b = through(REQ_TO_CO, req);
        if (b.empty()) return STALLED;
        auto rsp = client->analyse(arrive(b, coEp));
        if (client->state_ == FacadeContextCP_SP::ERROR_CP_SP) return CLIENT_ERROR;
        if (!rsp) return stall(REQ_RSP_TO_CP), STALLED;
        client->checkServerCertificate(*w.roots, deviceId);
        auto conn = client->factorySender(rsp);
        if (client->state_ == FacadeContextCP_SP::ERROR_CP_SP) return CLIENT_ERROR;
        if (!conn) return stall(CONN_TO_CO), STALLED;
        b = through(CONN_TO_CO, conn);
        if (b.empty()) return STALLED;
        if (!client->analyse(arrive(b, coEp))) return stall(CONN_RSP_TO_CP), STALLED;
        if (client->state_ == FacadeContextCP_SP::ERROR_CP_SP) return CLIENT_ERROR;
        return client->state_ == FacadeContextCP_SP::CONNECTED_TO_SP ? CONNECTED : STALLED;
    }
};

// Offset of the first byte of the n-th top-level payload of the type, or 0.
inline std::size_t payloadOffset(const Bytes& b, uint8_t type) {
    std::size_t at = (b[11] & 0x80) ? 24 : 16;
    if (b[11] & 0x40) at += 2;
    while (at + 4 <= b.size()) {
        const std::size_t len = (std::size_t(b[at + 2]) << 8) | b[at + 3];
        if (b[at] == type) return at;
        if (len < 4) break;
        at += len;
    }
    return 0;
}

}  // namespace telvo::test
