#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "telvo_client_api.h"

namespace telvo {

class UTelvoStream;

// The API object behind the stream functions of the C interface. It owns the stream handles: a
// handle is valid from a successful open until its close or shutdown; any other handle answers
// TELVO_INVALID_STREAM. Handles are never issued twice (not the stream's address, which a later
// stream may get), so a stale handle never names another stream. Every operation works on its own
// reference to the stream, taken under the registry mutex and used after releasing it, so that a
// stream closed by another thread stays alive until the operations on it have returned.
class TelvoClientStream {
public:
    TelvoClientStream();
    ~TelvoClientStream();
    TelvoClientStream(const TelvoClientStream&) = delete;
    TelvoClientStream& operator=(const TelvoClientStream&) = delete;

    // Start-up: the framings made from now on carry streams.
    static void prepareFramings();

    int streamOpen(telvo_opaque_stream** stream, telvo_opaque_handle* session, const char* deviceHost);
    int streamRead(telvo_opaque_stream* stream, char** buffer, size_t* length);
    int streamReadIntoBuf(telvo_opaque_stream* stream, char* buffer, size_t size, size_t* length);
    int streamWrite(telvo_opaque_stream* stream, const char* data, size_t length);
    int streamClose(telvo_opaque_stream* stream);
    int streamConnectionType(telvo_opaque_stream* stream, telvo_connection_type* type);
    int streamSetOption(telvo_opaque_stream* stream, telvo_stream_option option, const void* value,
                        size_t valueLength);
    // Shutdown: forgets every stream handle; a stream ends (aborted unless it was closed) once the
    // last operation still using it has returned.
    void clear();

private:
    // 0 with the stream, 3 or 15.
    int lookup(telvo_opaque_stream* handle, std::shared_ptr<UTelvoStream>& out);

    std::mutex mutex_;
    std::map<telvo_opaque_stream*, std::shared_ptr<UTelvoStream>> streams_;
    // The last handle issued; kept across shutdown, so that no handle from before it comes back.
    static std::atomic<uintptr_t> lastHandle_;
};

}  // namespace telvo
