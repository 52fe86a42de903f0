// What the stream engine asks of its host. The library's streaming adapter implements these,
// except the segment buffers, which come from the heap (utelvo_stream_heap.cpp); a test host may
// implement them instead, with its own clock and link.
#ifndef UTELVO_STREAM_HOST_H
#define UTELVO_STREAM_HOST_H

#include "utelvo/utelvo_stream.h"

bool build_and_send_packet(telvo_stream_s* stream, uint8_t type, uint32_t seq, const uint8_t* options,
                           uint16_t optionsLength, const uint8_t* data, uint16_t size,
                           const telvo_stream_sack_data* sack);
void utelvo_stream_accept(telvo_stream_s* stream);
void stream_reset(telvo_stream_s* stream);
bool utelvo_stream_init_buffers(telvo_stream_s* stream);
bool utelvo_stream_is_connection_reliable(telvo_stream_s* stream);
void* utelvo_stream_alloc_send_segment(size_t size);
void utelvo_stream_free_send_segment(void* buffer);
bool utelvo_stream_can_alloc_send_segment();
void* utelvo_stream_alloc_recv_segment(size_t size);
void utelvo_stream_free_recv_segment(void* buffer);
void utelvo_stream_send_stats(telvo_stream_s* stream, int event);
uint64_t telvoGetStamp();
void stream_log(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void stream_log_fatal(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void stream_log_buffer(int level, const char* file, int line, const void* bytes, size_t count, const char* format,
                       ...) __attribute__((format(printf, 6, 7)));

// Stamp arithmetic over telvoGetStamp (milliseconds of a steady clock).
bool telvoIsStampPassed(uint64_t stamp);
void telvoSetFutureStamp(uint64_t* stamp, int32_t ms);
int64_t telvoStampDiff(uint64_t a, uint64_t b);
int32_t telvoStampDiff2ms(int64_t difference);
bool telvoStampLess(uint64_t a, uint64_t b);
bool telvoStampLessOrEqual(uint64_t a, uint64_t b);
void telvo_update_min_stamp(uint64_t* stamp, uint64_t other);

// Engine log levels.
enum {
    UTELVO_LOG_FATAL = 1,
    UTELVO_LOG_ERROR = 2,
    UTELVO_LOG_WARN = 4,
    UTELVO_LOG_INFO = 8,
    UTELVO_LOG_DEBUG = 16,
    UTELVO_LOG_TRACE = 32,
    UTELVO_LOG_BUFFER = 64
};

#endif
