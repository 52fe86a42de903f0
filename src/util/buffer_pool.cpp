#include "util/buffer_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TELVO_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TELVO_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TELVO_POOL_POISON(p, n) ((void)(p), (void)(n))
#define TELVO_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace telvo {
namespace bufferpool {

namespace {

constexpr unsigned classCount = 11;
constexpr std::size_t smallest = 64;
constexpr std::size_t largest = smallest << (classCount - 1);  // 64 KiB
// What a thread keeps of one size that it released itself: enough for a window of several hundred
// segments of the usual size (acknowledged in bursts on the thread that wrote them), little of the
// large sizes. Fewer, and each burst would go back to the heap and be taken from it again.
constexpr std::size_t cachedBytesSmall = 1024 * 1024;
constexpr std::size_t cachedBytesLarge = 256 * 1024;
constexpr std::size_t largeFrom = 8192;
constexpr unsigned minimumCached = 4;

struct Node {
    Node* next;
};

// The returns list of a pool whose thread has ended: nothing may be pushed any more.
Node* const closed = reinterpret_cast<Node*>(uintptr_t(1));

struct ThreadPool;

// In front of every block. A heap block (too large, or made while its thread was ending) has no
// owner and keeps its requested size.
struct alignas(16) Header {
    ThreadPool* owner;
    std::size_t size;
};
static_assert(sizeof(Header) == 16, "blocks stay 16-byte aligned");

struct ThreadPool {
    struct List {
        Node* local = nullptr;
        // Blocks on `local` that this thread released itself (a lower bound of its length).
        unsigned count = 0;
        // `local` holds blocks taken from the returns (counted as they are handed out).
        bool returnsTaken = false;
        std::atomic<Node*> returned{nullptr};
        // Blocks on `returned`, or about to be pushed there: at most the cap.
        std::atomic<unsigned> returnedCount{0};
    };
    List lists[classCount];
    // One for the thread, one for every block made here that has not gone back to the heap
    // (cached, in use anywhere, or on the returns list). The last one out deletes the pool.
    std::atomic<long> refs{1};
    ThreadCounts counts;
};

unsigned classOf(std::size_t n) {
    if (n <= smallest) return 0;
    return static_cast<unsigned>(64 - __builtin_clzll(static_cast<unsigned long long>(n - 1))) - 6;
}

unsigned cap(std::size_t size) {
    const std::size_t bytes = size < largeFrom ? cachedBytesSmall : cachedBytesLarge;
    return static_cast<unsigned>(std::max<std::size_t>(minimumCached, bytes / size));
}

Header* headerOf(const void* p) {
    return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(p)) - sizeof(Header));
}

void* heapBlock(std::size_t n) {
    void* raw = std::malloc(sizeof(Header) + n);
    if (raw == nullptr) throw std::bad_alloc();
    Header* h = new (raw) Header{nullptr, n};
    return h + 1;
}

void freeList(Node* node, long& freed) {
    while (node != nullptr && node != closed) {
        TELVO_POOL_UNPOISON(node, sizeof(Node));
        Node* next = node->next;
        std::free(headerOf(node));
        ++freed;
        node = next;
    }
}

// The thread's end: its cached blocks and those returned to it go back to the heap, and its
// returns lists are closed, so that a block released later goes straight to the heap.
void retire(ThreadPool* pool) {
    long freed = 0;
    for (auto& l : pool->lists) {
        freeList(l.local, freed);
        l.local = nullptr;
        l.count = 0;
        freeList(l.returned.exchange(closed, std::memory_order_acquire), freed);
    }
    if (pool->refs.fetch_sub(freed + 1, std::memory_order_acq_rel) == freed + 1) delete pool;
}

thread_local ThreadPool* current = nullptr;
thread_local bool ended = false;

struct Holder {
    bool armed = false;
    ~Holder() {
        ended = true;
        if (ThreadPool* pool = current) {
            current = nullptr;
            retire(pool);
        }
    }
};
thread_local Holder holder;

ThreadPool* mine() {
    if (current != nullptr) return current;
    if (ended) return nullptr;
    current = new ThreadPool;
    holder.armed = true;
    return current;
}

// Takes what other threads returned as the thread's own list, which is empty; they count against
// the cap like the thread's own releases (without walking them: each block would be a cache miss
// here and again when handed out).
void takeReturns(ThreadPool::List& l) {
    l.local = l.returned.exchange(nullptr, std::memory_order_acquire);
    if (l.local != nullptr) __builtin_prefetch(l.local, 1);
    l.count = l.returnedCount.exchange(0, std::memory_order_relaxed);
    l.returnsTaken = l.local != nullptr;
}

// A block of a pool released on another thread than the pool's, back to the heap.
void freeForeign(Header* h, ThreadPool* owner) {
    std::free(h);
    if (owner->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete owner;
}

}  // namespace

void* allocate(std::size_t n) {
    if (n > largest) return heapBlock(n);
    ThreadPool* pool = mine();
    if (pool == nullptr) return heapBlock(n);
    const unsigned c = classOf(n);
    const std::size_t size = smallest << c;
    ThreadPool::List& l = pool->lists[c];
    if (l.local == nullptr && l.returned.load(std::memory_order_relaxed) != nullptr) takeReturns(l);
    if (Node* node = l.local) {
        l.local = node->next;
        // The next block of this size is read (its link) and written (by its user) when it is
        // handed out; a window of blocks is larger than the core's caches and returned blocks come
        // from other cores, so its line is fetched now, while this one is in use, instead of
        // stalling the next allocation on it.
        if (l.local != nullptr) __builtin_prefetch(l.local, 1);
        if (l.count > 0) --l.count;
        ++pool->counts.reused;
        if (l.returnsTaken) ++pool->counts.returnsTaken;
        TELVO_POOL_UNPOISON(node, n);
        return node;
    }
    void* raw = std::malloc(sizeof(Header) + size);
    if (raw == nullptr) throw std::bad_alloc();
    Header* h = new (raw) Header{pool, size};
    pool->refs.fetch_add(1, std::memory_order_relaxed);
    ++pool->counts.fromHeap;
    TELVO_POOL_POISON(reinterpret_cast<char*>(h + 1) + n, size - n);
    return h + 1;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    Header* h = headerOf(p);
    ThreadPool* owner = h->owner;
    if (owner == nullptr) {
        std::free(h);
        return;
    }
    const std::size_t size = h->size;
    ThreadPool::List& l = owner->lists[classOf(size)];
    Node* node = static_cast<Node*>(p);
    TELVO_POOL_UNPOISON(node, sizeof(Node));
    if (owner == current) {
        if (l.count < cap(size)) {
            if (l.local == nullptr) l.returnsTaken = false;
            node->next = l.local;
            TELVO_POOL_POISON(node + 1, size - sizeof(Node));
            l.local = node;
            ++l.count;
            return;
        }
        std::free(h);
        // The thread's own reference keeps the count above zero.
        owner->refs.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    // Beyond what the owner may keep of this size, straight back to the heap: a thread that made a
    // whole window of blocks which others release keeps no more of them than of its own.
    if (l.returnedCount.fetch_add(1, std::memory_order_relaxed) >= cap(size)) {
        l.returnedCount.fetch_sub(1, std::memory_order_relaxed);
        freeForeign(h, owner);
        return;
    }
    // Poisoned before it is published: once pushed, the owner may hand it out at once.
    TELVO_POOL_POISON(node + 1, size - sizeof(Node));
    Node* head = l.returned.load(std::memory_order_relaxed);
    do {
        if (head == closed) {
            freeForeign(h, owner);
            return;
        }
        node->next = head;
    } while (!l.returned.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
}

std::size_t capacity(const void* p) noexcept { return p != nullptr ? headerOf(p)->size : 0; }

ThreadCounts threadCounts() { return current != nullptr ? current->counts : ThreadCounts(); }

}  // namespace bufferpool

PooledBytes::PooledBytes(const uint8_t* src, std::size_t n) : PooledBytes(n) {
    if (n > 0) std::memcpy(data_, src, n);
}

}  // namespace telvo
