// The owner of a KeepAliveObject waits until every copy is gone: copies of copies, copies made
// while it waits, copies destroyed on other threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/client/impl/utelvo_stream/keep_alive_object.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

TEST(KeepAliveObject, OwnerWithoutCopiesDoesNotWait) {
    const auto start = std::chrono::steady_clock::now();
    { KeepAliveObject owner; }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(KeepAliveObject, OwnerWaitsForEveryCopyIncludingThoseMadeWhileItWaits) {
    std::atomic<bool> lastCopyGone{false};
    std::promise<void> ownerWaiting;
    std::future<void> holder;
    {
        KeepAliveObject owner;
        auto first = std::make_unique<KeepAliveObject>(owner);
        holder = std::async(std::launch::async, [&, copy = std::move(first)]() mutable {
            ownerWaiting.get_future().wait();
            std::this_thread::sleep_for(50ms);
            // A copy of the copy, made while the owner waits, then the original copy goes first.
            auto second = std::make_unique<KeepAliveObject>(*copy);
            copy.reset();
            std::this_thread::sleep_for(50ms);
            lastCopyGone = true;
            second.reset();
        });
        ownerWaiting.set_value();
    }
    EXPECT_TRUE(lastCopyGone.load());
    holder.get();
}

}  // namespace
}  // namespace telvo
