// Segment buffers come from the general-purpose heap, one allocation per segment, so that each
// can be returned on its own.
#include "utelvo/utelvo_stream_host.h"

#include <cstdlib>

void* utelvo_stream_alloc_send_segment(size_t size) { return std::malloc(size); }
void utelvo_stream_free_send_segment(void* buffer) { std::free(buffer); }
bool utelvo_stream_can_alloc_send_segment() { return true; }
void* utelvo_stream_alloc_recv_segment(size_t size) { return std::malloc(size); }
void utelvo_stream_free_recv_segment(void* buffer) { std::free(buffer); }
