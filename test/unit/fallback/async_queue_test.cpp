/*
 * Checks a bounded queue whose items reach asynchronous pops through handlers posted on an io
 * context. The single-threaded tests push and pop first and then run the context by hand, so
 * nothing arrives before that run and the order of completions can be read from a vector. Two
 * bounds are covered: a number of items, and a number of bytes measured by a weight function. The
 * last test runs the context on its own thread while one thread pushes and another pops.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "comm/fallback/async_queue.h"
#include "comm/framing/telvo_error.h"

namespace telvo {
namespace {

struct Popped {
    boost::system::error_code ec;
    std::string item;
};

// The queue posts every completion; the tests run the io service by hand to see the order.
class AsyncQueueTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    // Built from io, so it must stay declared after it. With room for 3 items, a fourth push
    // without a pop is refused.
    AsyncQueue<std::string> queue{io, 3};
    std::vector<Popped> popped;

    void pop() {
        queue.asyncPop([this](const boost::system::error_code& ec, const std::string& s) { popped.push_back({ec, s}); });
    }
    void drain() {
        // An io_context that has run out of work stays stopped, and a second run() would return at
        // once. The restart lets a test drain several times.
        io.restart();
        io.run();
    }
};

TEST_F(AsyncQueueTest, ItemsPushedFirstGoToTheNextPopsInOrder) {
    EXPECT_TRUE(queue.push("a"));
    EXPECT_TRUE(queue.push("b"));
    pop();
    pop();
    EXPECT_TRUE(popped.empty()) << "completions are posted, never called inside the pop";
    drain();
    ASSERT_EQ(2u, popped.size());
    EXPECT_EQ("a", popped[0].item);
    EXPECT_EQ("b", popped[1].item);
    EXPECT_EQ(make_error_code(err_success), popped[0].ec);
}

TEST_F(AsyncQueueTest, OlderWaitingPopGetsTheItemTheYoungerKeepsWaiting) {
    pop();
    pop();
    queue.push("x");
    drain();
    // Two pops wait but only one item came, so one handler has run and the other stays pending
    // until "y".
    ASSERT_EQ(1u, popped.size());
    EXPECT_EQ("x", popped[0].item);
    queue.push("y");
    drain();
    ASSERT_EQ(2u, popped.size());
    EXPECT_EQ("y", popped[1].item);
}

TEST_F(AsyncQueueTest, CloseStopsPendingPopsInOrderThenRefusesEverything) {
    pop();
    pop();
    queue.close();
    // The repeated close must add no completions: the drain below still finds exactly two.
    queue.close();
    drain();
    ASSERT_EQ(2u, popped.size());
    EXPECT_EQ(make_error_code(err_stopped), popped[0].ec);
    EXPECT_EQ(make_error_code(err_stopped), popped[1].ec);
    EXPECT_FALSE(queue.push("late"));
    EXPECT_EQ(0u, queue.size());
    pop();
    // Even a pop on a closed queue does not complete inside the call; its err_stopped arrives with
    // the next drain.
    EXPECT_EQ(2u, popped.size());
    drain();
    ASSERT_EQ(3u, popped.size());
    EXPECT_EQ(make_error_code(err_stopped), popped[2].ec);
    EXPECT_EQ("", popped[2].item);
}

TEST_F(AsyncQueueTest, AFullQueueRefusesFurtherItems) {
    EXPECT_TRUE(queue.push("1"));
    EXPECT_TRUE(queue.push("2"));
    EXPECT_TRUE(queue.push("3"));
    EXPECT_FALSE(queue.push("4"));
    EXPECT_EQ(3u, queue.size());
    pop();
    drain();
    EXPECT_TRUE(queue.push("4")) << "a pop makes room again";
}

// A few large items must not hold more bytes than the bound, however few they are.
TEST(AsyncQueueBytes, LargeItemsAreRefusedBeyondTheByteBoundUntilAPopMakesRoom) {
    boost::asio::io_context io;
    // The count bound of 1000 is out of reach here, so a refusal can only come from the 100 bytes.
    AsyncQueue<std::string> queue(io, 1000, 100, [](const std::string& s) { return s.size(); });
    struct Row {
        std::size_t size;
        bool taken;
        std::size_t bytesAfter;
    };
    const Row rows[] = {
        {60, true, 60},    // half the bound
        {41, false, 60},   // one byte too many
        {40, true, 100},   // exactly full
        {0, true, 100},    // an empty item weighs nothing
        {1, false, 100},   // full
        {101, false, 100}, // larger than the whole bound
    };
    // The rows share one queue and build on each other: 60 is taken, 60 + 41 = 101 is refused and
    // leaves 60, then 60 + 40 = 100 just fits.
    for (const auto& row : rows) {
        EXPECT_EQ(row.taken, queue.push(std::string(row.size, 'x'))) << row.size;
        EXPECT_EQ(row.bytesAfter, queue.bytes()) << row.size;
    }
    std::string got;
    queue.asyncPop([&](const boost::system::error_code&, const std::string& s) { got = s; });
    io.run();
    EXPECT_EQ(60u, got.size());
    // The 60-byte item is gone, which leaves 40 + 0 bytes, so the next 60 bring the total to
    // exactly 100.
    EXPECT_EQ(40u, queue.bytes());
    EXPECT_TRUE(queue.push(std::string(60, 'y'))) << "a pop makes room again";
    queue.close();
    EXPECT_EQ(0u, queue.bytes());
}

TEST(AsyncQueueThreads, EveryItemIsHandedOutOnceUnderConcurrentPushAndPop) {
    boost::asio::io_context io;
    // Keeps run() from returning while no completion is posted yet.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    // The bound is above the 2000 items pushed, because the pusher ignores the result of push.
    AsyncQueue<std::string> queue(io, 10000);
    std::mutex m;
    std::vector<std::string> got;
    std::thread pusher([&] {
        for (int i = 0; i < 2000; ++i) queue.push(std::to_string(i));
    });
    std::thread popper([&] {
        for (int i = 0; i < 2000; ++i) {
            queue.asyncPop([&](const boost::system::error_code& ec, const std::string& s) {
                std::lock_guard<std::mutex> l(m);
                if (!ec) got.push_back(s);
            });
        }
    });
    pusher.join();
    popper.join();
    // The joins only show that the calls were made. Handlers may still be queued on the runner, so
    // the count is polled under the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> l(m);
            if (got.size() == 2000u) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    work.reset();
    // Once the runner has ended no handler can touch got, so it is read below without the lock.
    runner.join();
    ASSERT_EQ(2000u, got.size());
    // One pusher, one popper and one io thread make the order exact: the pop numbered i gets the
    // item numbered i.
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(std::to_string(i), got[static_cast<size_t>(i)]);
}

}  // namespace
}  // namespace telvo
