// Sealing and checking the trailer of every packet must not allocate: the keyed digest is copied
// from the states made once when the keys were set. OpenSSL's allocator is replaced process-wide
// to count its allocations, hence this test's own executable.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/shared_key_crypto_aes.h"
#include "support/openssl_allocation_counter.h"

namespace telvo {
namespace {

using test::allocationCount;

TEST(SharedKeyCryptoAESAllocations, TrailersAreSealedAndCheckedWithoutAllocating) {
    ASSERT_TRUE(test::opensslAllocationsCounted) << "OpenSSL allocated before the counter could be installed";
    std::vector<uint8_t> material(SharedKeyCryptoAES::keyMaterialSize);
    for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 1);
    auto initiator = SharedKeyCryptoAES::create(material, true);
    auto responder = SharedKeyCryptoAES::create(material, false);
    ASSERT_TRUE(initiator && responder);
    std::vector<uint8_t> packet(1440, 0x42);
    // The first use may set up what OpenSSL loads on demand.
    ASSERT_TRUE(initiator->insertSharedIntegrity(packet.data(), packet.size()));
    ASSERT_TRUE(responder->verifySharedIntegrity(packet.data(), packet.size()));
    const uint64_t before = allocationCount.load();
    for (int i = 0; i < 100; ++i) {
        packet[i] = static_cast<uint8_t>(i);
        ASSERT_TRUE(initiator->insertSharedIntegrity(packet.data(), packet.size())) << i;
        ASSERT_TRUE(responder->verifySharedIntegrity(packet.data(), packet.size())) << i;
        ASSERT_TRUE(responder->insertSharedIntegrity(packet.data(), packet.size())) << i;
        ASSERT_TRUE(initiator->verifySharedIntegrity(packet.data(), packet.size())) << i;
    }
    EXPECT_EQ(before, allocationCount.load()) << "allocations while sealing and checking 400 trailers";
    // The counter counts: making a key does allocate.
    auto another = SharedKeyCryptoAES::create(material, true);
    EXPECT_LT(before, allocationCount.load());
}

}  // namespace
}  // namespace telvo
