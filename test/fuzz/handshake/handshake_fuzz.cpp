// Arbitrary bytes as a received handshake packet for each role, and as a received DATA packet
// for the crypto helper under both data suites: nothing may crash, read out of bounds or leak.
// The first byte picks the receiver; the rest is the datagram.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "base/configuration.h"
#include "base/static_resources.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facade.h"
#include "comm/handshake/facadecontext_co_cp_sp.h"
#include "comm/handshake/facadecontext_cp_sp.h"
#include "comm/handshake/facadecontext_sp_cp.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "crypto/cryptocontext.h"

namespace {

using namespace telvo;

struct World {
    World() {
        char dir[] = "/tmp/telvo-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        Configuration::instance->readConfigFile(dir, true, "");
        guest = Certificate::createFromPemStringWithKey(guestcrt, guestkey, "");
        if (!guest) std::abort();
        roots->insert(Certificate::createFromPemString(guestcrt));
        const std::array<uint8_t, 16> psk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        aes->setDataMode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
        aes->initUtelvoSharedKey(false, "fuzz", psk);
        clear->setDataMode(CryptoContext::CRYPT_W_NULL_DATA);
    }
    CertificatePtr guest;
    std::shared_ptr<CertificateRootStore> roots = std::make_shared<CertificateRootStore>();
    boost::shared_ptr<CryptoContext> aes = CryptoContext::create();
    boost::shared_ptr<CryptoContext> clear = CryptoContext::create();
};

World& world() {
    static World w;
    return w;
}

std::shared_ptr<Packet> received(const uint8_t* data, size_t size) {
    return std::make_shared<Packet>(BufAccess(data, static_cast<unsigned>(size)), Endpoint());
}

std::shared_ptr<FacadeContextSP_CP> device() {
    auto d = std::make_shared<FacadeContextSP_CP>(4242, 1);
    d->crypto_->localCertificate = world().guest;
    d->roots_ = world().roots;
    d->setMicroCryptoCode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    return d;
}

void feedDevice(const uint8_t* data, size_t size) {
    auto d = device();
    if (auto r = d->analyse(received(data, size))) d->factorySender(r);
    // Once more, now as the CP_CONN_SP request of an answered exchange.
    if (d->state_ == FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ) {
        if (auto r = d->analyse(received(data, size))) d->factorySender(r);
    }
}

void feedBasestation(const uint8_t* data, size_t size) {
    FacadeContextCO_CP_SP co(77);
    for (int i = 0; i < 2; ++i) {
        bool toClient = false;
        if (auto m = co.analyse(received(data, size))) co.factorySender(m, toClient);
    }
}

void feedClient(const uint8_t* data, size_t size) {
    FacadeContextCP_SP client(1001, 2, true);
    client.crypto_->localCertificate = world().guest;
    if (!client.factoryCpReqSpRequest(2, "device-1")) std::abort();
    if (auto r = client.analyse(received(data, size))) {
        client.checkServerCertificate(*world().roots, "device-1");
        // Builds the CP_CONN_SP request when the answer allows it.
        client.factorySender(r);
    }
}

void feedHelper(const uint8_t* data, size_t size, const boost::shared_ptr<CryptoContext>& context) {
    CryptoHelper helper(context, TSI(1, 2, 0), 2);
    helper.decryptOne(received(data, size));
    uint32_t code = 0;
    uint16_t tag = 0;
    helper.getAndResetNotification(code, tag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Every role reads the configuration: it must be loaded before whichever input comes first.
    world();
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 5) {
    case 0: feedDevice(bytes, n); break;
    case 1: feedBasestation(bytes, n); break;
    case 2: feedClient(bytes, n); break;
    case 3: feedHelper(bytes, n, world().aes); break;
    default: feedHelper(bytes, n, world().clear); break;
    }
    return 0;
}
