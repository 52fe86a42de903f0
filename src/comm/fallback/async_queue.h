#pragma once

// A queue of items with asynchronous pops. A pop that finds no item waits; its handler runs on
// the io service when an item arrives or when the queue closes (then with "stopped" and a
// default item). Handlers are always posted, never called inside push, pop or close.
//
// The queue holds at most `capacity` items and, when given a weight for its items, at most
// `byteCapacity` of their bytes: a push beyond either is refused (false) and the item dropped, so
// that a peer that sends faster than its reader takes cannot grow it without end, whether with many
// small items or with fewer large ones. The owner decides what a refusal means (the connections
// close themselves).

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
    typedef std::function<std::size_t(const T&)> Weigh;

    static constexpr std::size_t defaultCapacity = 1024;

    explicit AsyncQueue(boost::asio::io_context& io, std::size_t capacity = defaultCapacity,
                        std::size_t byteCapacity = 0, Weigh weigh = nullptr)
        : io_(io), capacity_(capacity), byteCapacity_(weigh ? byteCapacity : 0), weigh_(std::move(weigh)) {}
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    // False when the item was not taken: the queue is closed or full.
    bool push(T item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            const std::size_t weight = weigh_ ? weigh_(item) : 0;
            if (byteCapacity_ != 0 && (weight > byteCapacity_ || bytes_ > byteCapacity_ - weight)) return false;
            bytes_ += weight;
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
        if (weigh_) bytes_ -= weigh_(items_.front());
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
        bytes_ = 0;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
        bytes_ = 0;
    }

    bool isClosed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    // The weight of the items held; 0 without a weight.
    std::size_t bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    std::deque<Handler> pops_;
    std::deque<T> items_;
    boost::asio::io_context& io_;
    const std::size_t capacity_;
    const std::size_t byteCapacity_;
    const Weigh weigh_;
    std::size_t bytes_ = 0;
    mutable std::mutex mutex_;
    bool closed_ = false;
};

}  // namespace telvo
