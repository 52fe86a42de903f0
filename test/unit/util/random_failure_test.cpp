// With a random source that fails, nothing random is handed out. Its own process: the random
// method is process-wide.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "util/gateway_connection_id.h"
#include "util/tsi_generator.h"

namespace {

std::atomic<bool> failing{true};

// Like RAND_bytes, this returns 1 for success and 0 for failure, and on failure it leaves buf as
// it was.
int fakeBytes(unsigned char* buf, int num) {
    if (failing) return 0;
    std::memset(buf, 0x5A, static_cast<size_t>(num));
    return 1;
}

int fakeStatus() {
    return failing ? 0 : 1;
}

RAND_METHOD fakeMethod = {nullptr, fakeBytes, nullptr, nullptr, fakeBytes, fakeStatus};

class RandomFailure : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(1, RAND_set_rand_method(&fakeMethod));
        // Set again for each test, since the tests switch it off midway.
        failing = true;
    }
    void TearDown() override { RAND_set_rand_method(nullptr); }
};

TEST_F(RandomFailure, GatewayIdKeepsItsBytes) {
    telvo::GatewayConnectionId id;
    EXPECT_FALSE(id.generateId());
    EXPECT_TRUE(id.bytes().empty());
    failing = false;
    ASSERT_TRUE(id.generateId());
    const std::vector<uint8_t> good = id.bytes();
    failing = true;
    // A failed call must leave the earlier id in place, neither cleared nor half overwritten.
    EXPECT_FALSE(id.generateId());
    EXPECT_EQ(good, id.bytes());
}

TEST_F(RandomFailure, SessionNumbersNeedASeed) {
    telvo::TSIGeneratorImpl gen;
    EXPECT_FALSE(gen.init());
    EXPECT_EQ(0u, gen.nextPeer());
    EXPECT_EQ(0u, gen.nextController());
    // The process-wide generator too hands out nothing until the source works.
    EXPECT_EQ(0u, telvo::TSIgenerator::instance()->nextPeer());
    failing = false;
    const uint64_t seeded = 0x5A5A5A5A5A5A5A5Aull;
    // The generator seeds itself here, on the first call after the source works, without another
    // init. The seed is eight 0x5A bytes and the first number is the seed plus one; 0 means no
    // number.
    EXPECT_EQ(seeded + 1, gen.nextPeer());
    EXPECT_EQ(seeded + 1, telvo::TSIgenerator::instance()->nextPeer());
}

}  // namespace
