// The set that closes TCP fallback connections once, and the diagnostics registry.
#include <gtest/gtest.h>

#include <json/value.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "comm/fallback/fb_connection_cache.h"
#include "comm/fallback/fb_connection_manager.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

namespace telvo {
namespace {

// Counts closes; stop() goes through the manager as the TCP connection's does.
class CountingConnection : public FallbackConnection, public boost::enable_shared_from_this<CountingConnection> {
public:
    // The manager may be null, as in the registry tests below, and stop() then has nothing to go
    // through.
    CountingConnection(std::string name, FallbackConnectionManagerPtr manager)
        : name_(std::move(name)), manager_(std::move(manager)) {}
    void asyncConnect(Handler) override {}
    void asyncSendPacket(const uint8_t*, uint32_t, Handler) override {}
    void asyncRecvPacket(uint8_t*, uint32_t, RecvHandler) override {}
    bool stop() override {
        // shared_from_this() needs an object owned by a boost::shared_ptr. The registry fixture's
        // plain members have no such owner, and their null manager keeps them from reaching this
        // call.
        if (manager_) manager_->close(shared_from_this());
        return true;
    }
    bool close() override {
        // Counts without guarding against repeats, so a second close by the manager would show as
        // 2.
        ++closes;
        return true;
    }
    bool isOpen() const override { return false; }
    bool isClosed() const override { return closes > 0; }
    bool isReliable() const override { return false; }
    bool isMicroTcpFallback() const override { return false; }
    bool requiresKeepAlive() const override { return true; }
    TSI tsi() const override { return TSI(1, 2, 3); }
    std::string name() const override { return name_; }
    Endpoint endpoint() const override { return Endpoint(); }
    Endpoint local() const override { return Endpoint(); }
    std::string stateString() const override { return "FB_DATA"; }
    // In order: packets read, their bytes, packets written, their bytes. The values all differ, so
    // a column in the wrong place shows in the dumps.
    FallbackConnectionStats getConnectionStats() const override { return {2, 100, 3, 300}; }

    // Atomic because close() may run on the thread in close_all() or on one that calls stop().
    std::atomic<int> closes{0};

private:
    std::string name_;
    FallbackConnectionManagerPtr manager_;
};

TEST(FallbackConnectionManagerTest, CloseThroughTheManagerHappensOnce) {
    auto manager = FallbackConnectionManager::create();
    auto c = boost::make_shared<CountingConnection>("c", manager);
    manager->add(c);
    // Adding the same connection again has no effect: the size stays 1, and one close is enough to
    // take it out.
    manager->add(c);
    EXPECT_EQ(1u, manager->size());
    EXPECT_TRUE(manager->close(c));
    EXPECT_FALSE(manager->close(c));
    // stop() asks the manager again, which no longer holds the connection, so close() is not
    // called and the count stays at 1.
    EXPECT_TRUE(c->stop());
    EXPECT_EQ(1, c->closes.load());
}

TEST(FallbackConnectionManagerTest, CloseAllRacingStopsClosesEachOnce) {
    // Which thread reaches a connection first depends on timing, so the race is repeated with a
    // fresh manager and 50 connections in each round.
    for (int round = 0; round < 20; ++round) {
        auto manager = FallbackConnectionManager::create();
        std::vector<boost::shared_ptr<CountingConnection>> all;
        for (int i = 0; i < 50; ++i) {
            all.push_back(boost::make_shared<CountingConnection>("c", manager));
            manager->add(all.back());
        }
        // Both threads go for the same connections, this one through stop() and the other through
        // close_all(). Whichever takes a connection out of the set closes it, and the other must
        // leave it alone.
        std::thread stopper([&] {
            for (auto& c : all) c->stop();
        });
        manager->close_all();
        // The counts are final only after the join, since the stopper may still be inside a
        // close() when close_all() returns.
        stopper.join();
        EXPECT_EQ(0u, manager->size());
        for (auto& c : all) EXPECT_EQ(1, c->closes.load());
    }
}

TEST(FallbackConnectionManagerTest, CloseAllDoesNotHoldTheLockWhileClosing) {
    auto manager = FallbackConnectionManager::create();
    // A connection whose close() waits for another thread that uses the manager meanwhile.
    struct Blocking : CountingConnection {
        using CountingConnection::CountingConnection;
        bool close() override {
            // If close_all() held the manager's lock here, size() on the other thread would wait
            // for it and the join would never end. A regression would therefore show as a hang,
            // not as a failed check.
            std::thread other([this] { sizeSeen = static_cast<int>(owner->size()); });
            other.join();
            return CountingConnection::close();
        }
        // A second pointer to the manager, because the one in the base class is private.
        FallbackConnectionManagerPtr owner;
        // Starts at -1 to tell a close() that never ran from a size of 0.
        int sizeSeen = -1;
    };
    auto c = boost::make_shared<Blocking>("b", manager);
    c->owner = manager;
    manager->add(c);
    manager->close_all();
    // Zero means the connection had already left the set when its close() was called.
    EXPECT_EQ(0, c->sizeSeen);
    EXPECT_EQ(1, c->closes.load());
}

class RegistryTest : public ::testing::Test {
protected:
    // The two names differ in length on purpose: 5 and 14 characters, the longer one widening the
    // Host column.
    CountingConnection a{"short", nullptr};
    CountingConnection b{"fourteen-chars", nullptr};
    void TearDown() override {
        // The registry outlives the fixture and is given plain pointers, so entries left behind
        // would dangle and would appear in the next test. Unregistering a connection that was
        // never added does no harm.
        FallbackConnectionUnregister(&a);
        FallbackConnectionUnregister(&b);
    }
};

TEST_F(RegistryTest, EmptyRegistryDumps) {
    std::ostringstream table, compact;
    FallbackConnectionPrintStats(table, false);
    FallbackConnectionPrintStats(compact, true);
    EXPECT_EQ(0u, FallbackConnectionCacheAsJson().size());
    // Position 0 means that the dump begins with this text. With no rows the Host column keeps a
    // minimum width of 11.
    EXPECT_EQ(0u, table.str().find("FALLBACK CONNECTIONS: 0\nHost       type "));
    EXPECT_EQ("#FB;Host;type;#read;bytes;#write;bytes;ms;state;local;remote;stream tsi\n", compact.str());
    EXPECT_FALSE(FallbackConnectionRegister(nullptr, false));
    FallbackConnectionUnregister(nullptr);
}

TEST_F(RegistryTest, RowsCarryTheConnectionsValues) {
    EXPECT_TRUE(FallbackConnectionRegister(&a, true));
    // Registering the same connection again succeeds but adds no row, so the count below is 2 and
    // not 3.
    EXPECT_TRUE(FallbackConnectionRegister(&a, false));
    EXPECT_TRUE(FallbackConnectionRegister(&b, false));
    std::ostringstream table, compact;
    table << FallbackConnectionCachePrint{false};
    compact << FallbackConnectionCachePrint{true};
    // The 14 characters of the longer name plus one space make the column 15 wide, so "Host" is
    // followed by 11 spaces and "short" by 10.
    EXPECT_EQ(0u, table.str().find("FALLBACK CONNECTIONS: 2\nHost           type "));
    EXPECT_NE(std::string::npos, table.str().find("short          TCP           2            100          3"));
    EXPECT_NE(std::string::npos, compact.str().find("FB;short;TCP;2;100;3;300;"));
    const Json::Value rows = FallbackConnectionCacheAsJson();
    ASSERT_EQ(2u, rows.size());
    // Both connections report the same figures, so the checks hold whatever order the rows come
    // in.
    for (const auto& row : rows) {
        EXPECT_EQ("TCP", row["type"].asString());
        EXPECT_EQ(300u, row["writebytes"].asUInt());
        EXPECT_EQ("FB_DATA", row["state"].asString());
        EXPECT_LT(row["ms"].asUInt(), 60000u);
    }
}

TEST_F(RegistryTest, VisitorStopsTheWalk) {
    FallbackConnectionRegister(&a, false);
    FallbackConnectionRegister(&b, false);
    struct StopAtSecond : FallbackConnectionCacheVisitorI {
        int seen = 0;
        // Returns true for the first connection (1 < 2) and false for the second (2 < 2 fails),
        // which ends the walk and makes the enumeration return false.
        bool visit(const FallbackConnection*) override { return ++seen < 2; }
    } visitor;
    EXPECT_FALSE(FallbackConnectionsEnumerate(&visitor));
    EXPECT_EQ(2, visitor.seen);
    EXPECT_TRUE(FallbackConnectionsEnumerate(nullptr));
}

}  // namespace
}  // namespace telvo
