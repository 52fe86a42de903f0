/*
 * Checks two kinds of identifier: 64-bit numbers handed out by a counter, and 20-byte connection
 * ids that are either generated or read from a buffer. Most counter tests build their own
 * TSIGeneratorImpl from a fixed seed so that exact values can be expected, while one draws from
 * the shared instance() on two threads at once. The connection id tests pass bytes through IBuffer
 * and OBufferOwner, and look at used() to confirm that a refused transfer moves nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "util/buffer.h"
#include "util/gateway_connection_id.h"
#include "util/tsi_generator.h"

namespace telvo {
namespace {

TEST(TSIGenerator, StartsAbove1000) {
    // Each seed counts as the last value taken, so 2000 gives 2001, but results start at 1001 at
    // the lowest: seeds 0, 5 and 999 all give 1001. The same floor applies after UINT64_MAX, where
    // plain addition would wrap to 0.
    const std::pair<uint64_t, std::vector<uint64_t>> cases[] = {
        {0, {1001, 1002}},
        {5, {1001, 1002}},
        {999, {1001}},
        {1000, {1001}},
        {2000, {2001, 2002}},
        {0xFFFFFFFFull, {0x100000000ull}},
        {UINT64_MAX - 1, {UINT64_MAX, 1001}},  // never 0
    };
    for (const auto& c : cases) {
        TSIGeneratorImpl gen(c.first);
        for (uint64_t expected : c.second) EXPECT_EQ(expected, gen.nextPeer()) << c.first;
    }
}

TEST(TSIGenerator, PeerAndControllerShareTheCounter) {
    TSIGeneratorImpl gen(5000);
    const uint64_t n = gen.nextController();
    EXPECT_EQ(n + 1, gen.nextPeer());
    EXPECT_EQ(n + 2, gen.nextController());
}

TEST(TSIGenerator, LowHalfWrapsWhileHighHalfGrows) {
    // The first value is 0x1FFFFFFFF, the second 0x200000000: the low half goes from all ones to 0
    // while the high half goes from 1 to 2. A zero low half is therefore a normal result.
    TSIGeneratorImpl gen(0x1FFFFFFFEull);
    const uint64_t a = gen.nextPeer();
    const uint64_t b = gen.nextPeer();
    EXPECT_EQ(0xFFFFFFFFu, static_cast<uint32_t>(a));
    EXPECT_EQ(0u, static_cast<uint32_t>(b));
    EXPECT_EQ((a >> 32) + 1, b >> 32);
}

TEST(TSIGenerator, ProcessWideInstanceIsSeededAndDistinctAcrossThreads) {
    TSIgenerator* gen = TSIgenerator::instance();
    ASSERT_NE(nullptr, gen);
    EXPECT_EQ(gen, TSIgenerator::instance());

    constexpr int perThread = 2000;
    std::vector<uint64_t> first, second;
    // Each thread fills its own vector, so the generator is the only thing they share. The vectors
    // are read after both joins.
    std::thread t1([&] {
        for (int i = 0; i < perThread; ++i) first.push_back(TSIgenerator::instance()->nextPeer());
    });
    std::thread t2([&] {
        for (int i = 0; i < perThread; ++i) second.push_back(TSIgenerator::instance()->nextController());
    });
    t1.join();
    t2.join();
    std::set<uint64_t> all(first.begin(), first.end());
    // The set drops duplicates, so a size of 4000 means that no value was handed out twice,
    // whichever of the two methods took it.
    all.insert(second.begin(), second.end());
    EXPECT_EQ(2u * perThread, all.size());
    EXPECT_EQ(0u, all.count(0));
    // Each thread sees its own values in increasing order; together they are one consecutive run
    // (unless the random seed sat right at the top of the range).
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    EXPECT_TRUE(std::is_sorted(second.begin(), second.end()));
    if (*all.begin() > 1000 && *all.rbegin() < UINT64_MAX) {
        EXPECT_EQ(*all.begin() + 2 * perThread - 1, *all.rbegin());
    }
}

TEST(GatewayConnectionId, GeneratedIdsAreRandomAndPrinted) {
    GatewayConnectionId a, b;
    EXPECT_EQ("", a.toString());
    ASSERT_TRUE(a.generateId());
    ASSERT_TRUE(b.generateId());
    EXPECT_EQ(20u, a.bytes().size());
    EXPECT_NE(a, b);
    EXPECT_EQ(40u, a.toString().size());
    EXPECT_EQ(std::string::npos, a.toString().find_first_not_of("0123456789ABCDEF"));
}

TEST(GatewayConnectionId, WireForm) {
    std::vector<uint8_t> wire = {0x00, 0x0F, 0xA0};
    for (uint8_t i = 3; i < 25; ++i) wire.push_back(i);

    // 19 bytes: refused, nothing read.
    const IBuffer shortReader(wire.data(), 19);
    GatewayConnectionId none;
    EXPECT_FALSE(shortReader.read(none));
    EXPECT_EQ(0u, shortReader.used());
    EXPECT_TRUE(none.bytes().empty());

    // 25 bytes: 20 read, 5 left.
    const IBuffer reader(wire);
    GatewayConnectionId id;
    ASSERT_TRUE(reader.read(id));
    EXPECT_EQ(5u, reader.free());
    // A position of 0 means the text begins with these digits: 0x00 and 0x0F keep their leading
    // zeros.
    EXPECT_EQ(0u, id.toString().find("000FA0"));

    OBufferOwner small(19);
    EXPECT_FALSE(small.write(id));
    EXPECT_EQ(0u, small.used());
    OBufferOwner room(20);
    ASSERT_TRUE(room.write(id));
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 20), room.toVector());

    // Decoding over an id that already holds bytes replaces them.
    GatewayConnectionId reused;
    ASSERT_TRUE(reused.generateId());
    const IBuffer again(wire);
    ASSERT_TRUE(again.read(reused));
    EXPECT_EQ(id, reused);

    // An id without bytes needs no room, so writing it succeeds even at capacity 0.
    OBufferOwner anything(0);
    EXPECT_TRUE(anything.write(GatewayConnectionId()));

    std::ostringstream os;
    os << id;
    EXPECT_EQ(0u, os.str().find("GatewayConnectionId 0000:  00 0f a0 03"));
}

}  // namespace
}  // namespace telvo
