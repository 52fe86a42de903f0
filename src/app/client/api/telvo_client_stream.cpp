#include "app/client/api/telvo_client_stream.h"

#include "app/client/api/client_api_not_available.h"

namespace telvo {

TelvoClientStream::TelvoClientStream() = default;

TelvoClientStream::~TelvoClientStream() = default;

int TelvoClientStream::streamOpen(telvo_opaque_stream**, telvo_opaque_handle*, const char*) {
    return kApiNotAvailable;
}

int TelvoClientStream::streamRead(telvo_opaque_stream*, char**, size_t*) { return kApiNotAvailable; }

int TelvoClientStream::streamReadIntoBuf(telvo_opaque_stream*, char*, size_t, size_t*) { return kApiNotAvailable; }

int TelvoClientStream::streamWrite(telvo_opaque_stream*, const char*, size_t) { return kApiNotAvailable; }

int TelvoClientStream::streamClose(telvo_opaque_stream*) { return kApiNotAvailable; }

int TelvoClientStream::streamConnectionType(telvo_opaque_stream*, telvo_connection_type*) {
    return kApiNotAvailable;
}

int TelvoClientStream::streamSetOption(telvo_opaque_stream*, telvo_stream_option, const void*, size_t) {
    return kApiNotAvailable;
}

void TelvoClientStream::clear() {
    // Seam: the stream registry is emptied here; no stream can be opened yet.
}

}  // namespace telvo
