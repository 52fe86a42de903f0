// The shared bookkeeping of a connection and its whole-buffer loops, over a connection whose
// transport is a script.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/common/connection/abstract_connection.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Receives follow a script of (status, bytes); sends follow a script of results (a positive
// entry means "take at most that many bytes"). The last entry of a script repeats.
class ScriptedConnection : public AbstractConnection {
public:
    struct Step {
        int status;
        std::string bytes;
    };

    // The wait is in microseconds and ends early when bytes arrive. The condition is tested before
    // sleeping, so bytes that are already there are reported at once, and running out of time
    // gives CS_WOULD_BLOCK.
    int getReceiveStatus(int wait) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++statusCalls_;
        lastWait_ = wait;
        arrived_.wait_for(lock, std::chrono::microseconds(wait), [this] { return !pending_.empty(); });
        return pending_.empty() ? CS_WOULD_BLOCK : CS_OK;
    }
    int receive(char* buffer, unsigned size, unsigned& received, uint16_t*, std::ostream*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before looking for data, so a receive that finds nothing is counted too. The
        // test against spinning relies on this.
        asked_.push_back(size);
        received = 0;
        if (!pending_.empty()) {
            Step step = pending_.front();
            const unsigned n = std::min<unsigned>(size, unsigned(step.bytes.size()));
            std::copy(step.bytes.begin(), step.bytes.begin() + n, buffer);
            received = n;
            // What didn't fit stays at the front for the next call. A receive never runs on into
            // the next step: with "abc" and "defgh" waiting, a request for 8 bytes gets 3, and the
            // next one gets the other 5.
            if (n < step.bytes.size())
                pending_.front().bytes.erase(0, n);
            else
                pending_.pop_front();
            return CS_OK;
        }
        return afterData_;
    }
    int send(const char*, int length, uint16_t*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pieces_.push_back(length);
        // Without a script each piece is taken whole. Zero and negative entries pass through as
        // they are, while a large one is cut to the length offered: 100 for a piece of 6 returns
        // 6.
        int result = sendScript_.empty() ? length : sendScript_.front();
        if (sendScript_.size() > 1) sendScript_.pop_front();
        if (result > length) result = length;
        return result;
    }
    // Counts the calls, then lets the base class do the real closing. forceClose comes through
    // here as well, so closes() covers both ways.
    bool close() override {
        ++closes_;
        return AbstractConnection::close();
    }
    bool forceClose() override { return close(); }
    bool closeRead() override { return true; }
    bool closeWrite() override { return true; }
    bool isClosed() override { return !isOpen(); }
    bool isWriteable() override { return isOpen(); }
    bool sendAndReceive(char*, unsigned, unsigned, unsigned&, unsigned, unsigned, int&, int&) override { return false; }

    void arrive(const std::string& bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back({CS_OK, bytes});
        }
        // Notifies after the lock is released, so the woken receiver doesn't have to wait for it
        // again.
        arrived_.notify_all();
    }
    // What receive answers once the arrived bytes are used up.
    void setAfterData(int status) {
        std::lock_guard<std::mutex> lock(mutex_);
        afterData_ = status;
    }
    void setSendScript(std::deque<int> script) {
        std::lock_guard<std::mutex> lock(mutex_);
        sendScript_ = std::move(script);
    }
    std::vector<unsigned> asked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    std::vector<int> pieces() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pieces_;
    }
    int statusCalls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return statusCalls_;
    }
    int closes() const { return closes_; }

private:
    // A test may call arrive from a second thread while receiveAll runs, so scripts and records
    // are guarded. It is mutable because the const getters lock it too.
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Step> pending_;
    int afterData_ = CS_WOULD_BLOCK;
    std::deque<int> sendScript_;
    std::vector<unsigned> asked_;
    std::vector<int> pieces_;
    int statusCalls_ = 0;
    int lastWait_ = 0;
    int closes_ = 0;
};

TEST(AbstractConnection, ANewConnectionDescribesItselfAndKeepsItsBookkeeping) {
    ScriptedConnection c;
    // Without a name the description holds just the id in angle brackets; a name goes in front of
    // it, with a space between.
    EXPECT_EQ("[<" + c.id() + ">]", c.desc());
    EXPECT_EQ("(no error)", c.getLastError());
    EXPECT_EQ(0u, c.getTotalSent());
    EXPECT_EQ(0u, c.getTotalReceived());
    EXPECT_TRUE(c.isOpen());
    EXPECT_FALSE(c.isOtherPeerMicroDevice());
    EXPECT_EQ("", c.customUrl());
    EXPECT_EQ("", c.microVersion());

    c.setName("dev");
    EXPECT_EQ("[dev <" + c.id() + ">]", c.desc());
    std::ostringstream byReference, byPointer;
    byReference << c;
    // Streaming a shared pointer has to print the description of the connection, not its address.
    std::shared_ptr<AbstractConnection> shared = std::make_shared<ScriptedConnection>();
    shared->setName("dev");
    byPointer << shared;
    EXPECT_EQ(c.desc(), byReference.str());
    EXPECT_EQ(shared->desc(), byPointer.str());

    // The totals are 32 bits wide and start again from 0: 0xFFFFFFFF plus 2 gives 1.
    c.incTotalSent(0xFFFFFFFFu);
    c.incTotalSent(2);  // wraps
    c.incTotalReceived(7);
    EXPECT_EQ(1u, c.getTotalSent());
    EXPECT_EQ(7u, c.getTotalReceived());
    c.setLastError("gone");
    c.setCustomUrl("https://dd.example.test/x");
    c.setMicroVersion("2.1");
    EXPECT_EQ("gone", c.getLastError());
    EXPECT_EQ("https://dd.example.test/x", c.customUrl());
    EXPECT_EQ("2.1", c.microVersion());

    EXPECT_TRUE(c.close());
    EXPECT_FALSE(c.isOpen());
}

TEST(AbstractConnection, CustomUrlTellsWhetherItWasEmpty) {
    telvo::test::ScopedAllLevels levels({telvo::Log::CONNECTION});
    telvo::test::ScopedCapture capture;
    ScriptedConnection c;
    // The getter itself writes the log line, with one text for an empty URL and another that
    // quotes the value.
    EXPECT_EQ("", c.customUrl());
    EXPECT_TRUE(capture->contains("Custom url (override) accessed, but empty"));
    c.setCustomUrl("u");
    EXPECT_EQ("u", c.customUrl());
    EXPECT_TRUE(capture->contains("Custom url (override) accessed: 'u'"));
}

// A length of 0 succeeds at once, so it can't get stuck waiting on a connection that has no data.
TEST(AbstractConnection, ReceiveAllOfNothingAsksNothing) {
    ScriptedConnection c;
    char buffer[1];
    EXPECT_TRUE(c.receiveAll(buffer, 0, 0));
    EXPECT_TRUE(c.asked().empty());
}

// Each request is the smaller of the chunk and what is still missing. With a chunk of 3 that is 3,
// then 3 of the 5 left, then the last 2. A chunk of 100 asks for 8, gets "abc" and asks for the
// remaining 5, the same as a chunk of 0.
TEST(AbstractConnection, ReceiveAllAsksForWhatIsLeftInChunks) {
    struct Case {
        unsigned chunk;
        std::vector<unsigned> asked;
    };
    // Data arrives as "abc" then "defgh": a chunk of 0 asks for the whole rest each time.
    for (const Case& k : {Case{0, {8, 5}}, Case{3, {3, 3, 2}}, Case{100, {8, 5}}}) {
        ScriptedConnection c;
        c.arrive("abc");
        c.arrive("defgh");
        char buffer[8];
        EXPECT_TRUE(c.receiveAll(buffer, 8, k.chunk)) << "chunk " << k.chunk;
        EXPECT_EQ("abcdefgh", std::string(buffer, 8));
        EXPECT_EQ(k.asked, c.asked()) << "chunk " << k.chunk;
        EXPECT_EQ(0, c.closes());
    }
}

TEST(AbstractConnection, ReceiveAllWaitsForDataInsteadOfSpinning) {
    ScriptedConnection c;
    char buffer[4];
    // The data comes after receiveAll has started, so its first receive normally finds nothing and
    // it has to wait.
    std::thread late([&] {
        std::this_thread::sleep_for(150ms);
        c.arrive("wxyz");
    });
    // EXPECT and not ASSERT: leaving the test before the join would destroy a running thread
    // object, which ends the program.
    EXPECT_TRUE(c.receiveAll(buffer, 4, 0));
    late.join();
    EXPECT_EQ("wxyz", std::string(buffer, 4));
    // One empty receive, one wait that the arrival ends, one receive that takes the data (a
    // little more on a slow machine); a loop that spins would ask thousands of times.
    EXPECT_LE(c.asked().size(), 4u);
    EXPECT_LE(c.statusCalls(), 3);
}

// Both ways of ending, a graceful close and an error, make receiveAll return false, log how far it
// got and close the connection once.
TEST(AbstractConnection, ReceiveAllThatMeetsAnEndFailsAndCloses) {
    struct Case {
        int status;
        const char* line;
        bool lastErrorShown;
    };
    for (const Case& k : {Case{AbstractConnection::CS_CLOSED, "Connection gracefully closed during receive all", false},
                          Case{AbstractConnection::CS_ERROR, "An error occurred during receive all: link lost", true}}) {
        telvo::test::ScopedAllLevels levels({telvo::Log::CONNECTION});
        telvo::test::ScopedCapture capture;
        ScriptedConnection c;
        c.setName("dev");
        // Set up front because the line for an error ends with this text; the one for a graceful
        // close doesn't use it.
        c.setLastError("link lost");
        // Three of the eight bytes arrive before the end, which is where "Expected 8, got 3" comes
        // from.
        c.arrive("abc");
        c.setAfterData(k.status);
        char buffer[8];
        EXPECT_FALSE(c.receiveAll(buffer, 8, 0));
        EXPECT_TRUE(capture->contains(k.line)) << k.line;
        EXPECT_TRUE(capture->contains("Receive all failed on connection dev: Expected 8, got 3 bytes"));
        EXPECT_EQ(1, c.closes());
        EXPECT_FALSE(c.isOpen());
    }
}

// A piece is at most 61440 bytes. A chunk of 0, a negative one or a larger one falls back to that
// limit, so 130000 bytes go out as 61440, 61440 and 7120. A smaller chunk is used as given: 2500
// bytes in chunks of 1000 make 1000, 1000 and 500.
TEST(AbstractConnection, SendAllCutsIntoPieces) {
    struct Case {
        int chunk;
        unsigned length;
        int largest;
    };
    for (const Case& k : {Case{0, 130000, 61440}, Case{70000, 130000, 61440}, Case{-3, 70000, 61440},
                          Case{61439, 70000, 61439}, Case{1000, 2500, 1000}}) {
        ScriptedConnection c;
        std::string data(k.length, 'd');
        EXPECT_TRUE(c.sendAll(data.data(), k.length, k.chunk)) << "chunk " << k.chunk;
        const auto pieces = c.pieces();
        // With no script set, each piece offered is taken in full. The lengths must therefore add
        // up to the whole text, or something was skipped or sent twice.
        int total = 0, largest = 0;
        for (int p : pieces) {
            total += p;
            largest = std::max(largest, p);
        }
        EXPECT_EQ(int(k.length), total);
        EXPECT_EQ(k.largest, largest) << "chunk " << k.chunk;
    }
    // Nothing to send is a success without a single call to send.
    ScriptedConnection none;
    EXPECT_TRUE(none.sendAll("", 0, 0));
    EXPECT_TRUE(none.pieces().empty());
}

TEST(AbstractConnection, SendAllGoesOnAfterBusySendsAndStopsAtAFailure) {
    ScriptedConnection busy;
    // Three sends take nothing and are tried again, the fourth takes 4 bytes, and the fifth takes
    // the remaining 6 because 100 is cut to the length offered. That makes the five calls counted
    // below.
    busy.setSendScript({0, 0, 0, 4, 100});
    EXPECT_TRUE(busy.sendAll("0123456789", 10, 0));
    EXPECT_EQ(5u, busy.pieces().size());

    telvo::test::ScopedCapture capture;
    ScriptedConnection failing;
    failing.setName("dev");
    // The first send takes 4 bytes and the second fails, hence "Wanted to send 10, sent 4".
    failing.setSendScript({4, -1});
    EXPECT_FALSE(failing.sendAll("0123456789", 10, 0));
    EXPECT_TRUE(capture->contains("Send all failed on connection dev: Wanted to send 10, sent 4 bytes"));
    // Unlike a failed receiveAll, a failed sendAll leaves the connection open, so closing it is up
    // to the caller.
    EXPECT_TRUE(failing.isOpen());
    EXPECT_EQ(0, failing.closes());
}

}  // namespace
