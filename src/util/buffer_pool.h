#pragma once

// Memory for the objects made per packet (packets, payloads, their bytes, stream segments), kept
// per thread so that a packet costs no trip to the general-purpose heap once traffic flows.
//
// Every thread that allocates gets a pool of its own: blocks of 64 bytes to 64 KiB in powers of
// two, each list capped. A block always goes back to the pool of the thread that made it: freed on
// that thread it is cached at once; freed on another one (a packet received on one io thread and
// released on another, a segment written by the application and acknowledged on an io thread) it
// is pushed onto that pool's list of returns, which its thread takes up when its own list of the
// size runs dry. So the heap's arena locks are never taken for a block made by another thread,
// and memory does not migrate from the thread that makes packets to the one that drops them.
//
// When a thread ends, its cached blocks go back to the heap; blocks it made that are still in use
// elsewhere are freed to the heap when they are released. Requests above 64 KiB are plain heap
// blocks. Under AddressSanitizer cached blocks are poisoned, so a use after release is still seen.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace telvo {
namespace bufferpool {

// At least n bytes, aligned for any fundamental type; throws std::bad_alloc like operator new.
void* allocate(std::size_t n);
// Any thread may release any block; nullptr is ignored.
void release(void* p) noexcept;
// The usable size of a block from allocate().
std::size_t capacity(const void* p) noexcept;

// What the calling thread's pool has done so far (for tests and benchmarks).
struct ThreadCounts {
    uint64_t fromHeap = 0;      // blocks made with the heap
    uint64_t reused = 0;        // blocks handed out again from this thread's lists
    uint64_t returnsTaken = 0;  // blocks other threads released, taken back into this thread's lists
};
ThreadCounts threadCounts();

}  // namespace bufferpool

// A standard allocator over the pool, for containers and std::allocate_shared.
template <typename T>
class PoolAllocator {
public:
    typedef T value_type;
    PoolAllocator() noexcept = default;
    template <typename U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(bufferpool::allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { bufferpool::release(p); }
    template <typename U>
    bool operator==(const PoolAllocator<U>&) const noexcept { return true; }
    template <typename U>
    bool operator!=(const PoolAllocator<U>&) const noexcept { return false; }
};

// An object and its shared count in one pooled block.
template <typename T, typename... A>
std::shared_ptr<T> makePooled(A&&... args) {
    return std::allocate_shared<T>(PoolAllocator<T>(), std::forward<A>(args)...);
}

// A fixed run of bytes in one pooled block (contents left as they are); movable, not copyable.
class PooledBytes {
public:
    PooledBytes() noexcept = default;
    explicit PooledBytes(std::size_t n) : data_(n ? static_cast<uint8_t*>(bufferpool::allocate(n)) : nullptr), size_(n) {}
    PooledBytes(const uint8_t* src, std::size_t n);
    ~PooledBytes() { bufferpool::release(data_); }
    PooledBytes(PooledBytes&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    PooledBytes& operator=(PooledBytes&& o) noexcept {
        if (this != &o) {
            bufferpool::release(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    PooledBytes(const PooledBytes&) = delete;
    PooledBytes& operator=(const PooledBytes&) = delete;

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const uint8_t* begin() const noexcept { return data_; }
    const uint8_t* end() const noexcept { return data_ + size_; }
    const uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
    // Shortens the run (never lengthens it: the block keeps its size).
    void shrink(std::size_t n) noexcept {
        if (n < size_) size_ = n;
    }

private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace telvo
