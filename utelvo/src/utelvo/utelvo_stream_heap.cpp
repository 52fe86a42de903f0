// Segment buffers come from the buffer pool of the thread that asks (util/buffer_pool.h): a send
// segment is made by the writing thread and freed by whichever thread receives its
// acknowledgement, and goes back to the writer's pool, without a heap allocation per segment.
#include "utelvo/utelvo_stream_host.h"

#include <new>

#include "util/buffer_pool.h"

namespace {

// The engine expects a null pointer, not an exception, when memory runs out.
void* segment(size_t size) noexcept {
    try {
        return telvo::bufferpool::allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void* utelvo_stream_alloc_send_segment(size_t size) { return segment(size); }
void utelvo_stream_free_send_segment(void* buffer) { telvo::bufferpool::release(buffer); }
bool utelvo_stream_can_alloc_send_segment() { return true; }
void* utelvo_stream_alloc_recv_segment(size_t size) { return segment(size); }
void utelvo_stream_free_recv_segment(void* buffer) { telvo::bufferpool::release(buffer); }
