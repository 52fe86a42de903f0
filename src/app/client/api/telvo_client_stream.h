#pragma once

#include <cstddef>

#include "telvo_client_api.h"

namespace telvo {

// The API object behind the stream functions of the C interface; owns the stream handles.
// Operations whose machinery is not part of the library yet answer TELVO_NOT_STARTED and write
// none of their out-parameters.
class TelvoClientStream {
public:
    TelvoClientStream();
    ~TelvoClientStream();
    TelvoClientStream(const TelvoClientStream&) = delete;
    TelvoClientStream& operator=(const TelvoClientStream&) = delete;

    int streamOpen(telvo_opaque_stream** stream, telvo_opaque_handle* session, const char* deviceHost);
    int streamRead(telvo_opaque_stream* stream, char** buffer, size_t* length);
    int streamReadIntoBuf(telvo_opaque_stream* stream, char* buffer, size_t size, size_t* length);
    int streamWrite(telvo_opaque_stream* stream, const char* data, size_t length);
    int streamClose(telvo_opaque_stream* stream);
    int streamConnectionType(telvo_opaque_stream* stream, telvo_connection_type* type);
    int streamSetOption(telvo_opaque_stream* stream, telvo_stream_option option, const void* value,
                        size_t valueLength);
    // Shutdown: forget every stream handle.
    void clear();
};

}  // namespace telvo
