#pragma once

// A queue of items with asynchronous pops. A pop that finds no item waits; its handler runs on
// the io service when an item arrives or when the queue closes (then with "stopped" and a
// default item). Handlers are always posted, never called inside push, pop or close.
//
// The queue holds at most `capacity` items: a push beyond that is refused (false) and the item
// dropped, so that a peer that sends faster than its reader takes cannot grow it without end.
// The owner decides what a refusal means (the connections close themselves).

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "comm/framing/telvo_error.h"

namespace telvo {

template <typename T>
class AsyncQueue {
public:
    typedef std::function<void(const boost::system::error_code&, const T&)> Handler;

    static constexpr std::size_t defaultCapacity = 1024;

    explicit AsyncQueue(boost::asio::io_context& io, std::size_t capacity = defaultCapacity)
        : io_(io), capacity_(capacity) {}
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    // False when the item was not taken: the queue is closed or full.
    bool push(T item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        tryPop();
        return true;
    }

    void asyncPop(Handler handler) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!closed_) {
                pops_.push_back(std::move(handler));
                handler = nullptr;
            }
        }
        if (handler) {
            boost::asio::post(io_, [h = std::move(handler)]() { h(make_error_code(err_stopped), T()); });
            return;
        }
        tryPop();
    }

    // Pairs are posted while the mutex is held: pushes and pops on several threads would
    // otherwise post their pairs in another order than they were made, and a reader would get
    // its messages out of order. Posting never runs a handler, so nothing re-enters the queue.
    void tryPop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty() || pops_.empty()) return;
        boost::asio::post(io_, [h = std::move(pops_.front()), i = std::move(items_.front())]() {
            h(make_error_code(err_success), i);
        });
        pops_.pop_front();
        items_.pop_front();
    }

    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        for (auto& h : pops_) {
            boost::asio::post(io_, [h = std::move(h)]() { h(make_error_code(err_stopped), T()); });
        }
        pops_.clear();
        items_.clear();
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
    }

    bool isClosed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    std::deque<Handler> pops_;
    std::deque<T> items_;
    boost::asio::io_context& io_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    bool closed_ = false;
};

}  // namespace telvo
