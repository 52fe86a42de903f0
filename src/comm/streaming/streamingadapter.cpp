// The stream engine's host functions: clock, segment allocation, log, and the callbacks that reach
// the stream object through the registry.
#include "comm/streaming/streamingadapter.h"

#include "comm/streaming/stream_singleton.h"
#include "util/buffer_printers.h"
#include "utelvo/utelvo_stream_host.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// Matches whole values, not bits: a combination such as 3 (1 and 2 together) is written at trace
// level, like a number without a case.
LogMask::log_t utelvo_to_telvo_logmask(int engineLevel) {
    switch (engineLevel) {
    case 1: return LogMask::fatal;
    case 2: return LogMask::error;
    case 4: return LogMask::warn;
    case 8: return LogMask::info;
    case 16: return LogMask::debug;
    case 64: return LogMask::user2;
    case 128: return LogMask::user1;
    case 256: return LogMask::user3;
    case 512: return LogMask::state;
    default: return LogMask::trace;
    }
}

}  // namespace telvo

namespace {

// The returned shared pointer keeps the stream object alive until the callback ends, even if its
// other holders let go meanwhile. The callbacks below test it for empty before use.
std::shared_ptr<telvo::StreamEngineHost> hostOf(const telvo_stream_s* stream) {
    return telvo::StreamSingleton::accessInstance()->getStream(stream);
}

// Formats into 1024 bytes (longer text is cut) and writes one entry, only when the level is on.
void write(telvo::LogMask::log_t level, const char* file, int line, const void* bytes, size_t count,
           const char* format, va_list args) {
    const telvo::LogMask* mask = TELVO_LOG_HANDLE_NAME.handle();
    // Tested before formatting, so a disabled level costs no text work and leaves the arguments
    // unread.
    if (mask == nullptr || !mask->has(level)) return;
    char text[1024];
    // At most 1023 characters are kept, as the last byte is for the terminator.
    vsnprintf(text, sizeof text, format, args);
    telvo::Log entry(file, line, level, mask);
    entry << text;
    if (bytes) entry << "\n" << telvo::BufPH(static_cast<const unsigned char*>(bytes), static_cast<unsigned>(count), 0);
}

}  // namespace

bool build_and_send_packet(telvo_stream_s* stream, uint8_t type, uint32_t seq, const uint8_t* options,
                           uint16_t optionsLength, const uint8_t* data, uint16_t size,
                           const telvo_stream_sack_data* sack) {
    // Without a stream object the engine gets false, the same answer as for a packet the host did
    // not send.
    auto host = hostOf(stream);
    return host && host->buildAndSendPacket(type, seq, options, optionsLength, data, size, sack);
}

void utelvo_stream_accept(telvo_stream_s* stream) {
    if (auto host = hostOf(stream)) host->accept();
}

void stream_reset(telvo_stream_s* stream) {
    if (auto host = hostOf(stream)) host->reset();
}

bool utelvo_stream_init_buffers(telvo_stream_s* stream) {
    // False without a host too, so the engine is never told that buffers exist when nobody set
    // them up.
    auto host = hostOf(stream);
    return host && host->initBuffers();
}

bool utelvo_stream_is_connection_reliable(telvo_stream_s* stream) {
    auto host = hostOf(stream);
    return host && host->isConnectionReliable();
}

// Accepts the engine's call and does nothing with it.
void utelvo_stream_send_stats(telvo_stream_s*, int) {}

uint64_t telvoGetStamp() {
    // The steady clock is not moved by changes to the system time, so differences between stamps
    // can drive timers. A stamp is no calendar time. Division drops the fraction: 1999999 ns gives
    // 1 ms.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<uint64_t>(static_cast<int64_t>(ns) / 1000000);
}

void stream_log(int level, const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write(telvo::utelvo_to_telvo_logmask(level), file, line, nullptr, 0, format, args);
    va_end(args);
}

// For engine messages that come without a level: they skip the mapping and go out as fatal.
void stream_log_fatal(const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write(telvo::LogMask::fatal, file, line, nullptr, 0, format, args);
    va_end(args);
}

void stream_log_buffer(int level, const char* file, int line, const void* bytes, size_t count, const char* format,
                       ...) {
    va_list args;
    va_start(args, format);
    // A null buffer becomes a valid pointer with count 0, so write still takes its dump branch but
    // has no bytes to read.
    write(telvo::utelvo_to_telvo_logmask(level), file, line, bytes ? bytes : "", bytes ? count : 0, format, args);
    va_end(args);
}
