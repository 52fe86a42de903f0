#include "app/client/api/telvo_client_async.h"

#include "app/client/api/client_api_not_available.h"

namespace telvo {

TelvoClientAsync::TelvoClientAsync() = default;

TelvoClientAsync::~TelvoClientAsync() = default;

int TelvoClientAsync::asyncInit(telvo_opaque_handle*, telvo_opaque_async_resource**, const char*) {
    return kApiNotAvailable;
}

int TelvoClientAsync::asyncSetPostData(telvo_opaque_async_resource*, const char*, telvo_async_post_data_producer,
                                       void*) {
    return kApiNotAvailable;
}

int TelvoClientAsync::asyncSetPostDataNoCb(telvo_opaque_async_resource*, const char*) { return kApiNotAvailable; }

int TelvoClientAsync::asyncPostData(telvo_opaque_async_resource*, const char*, size_t) { return kApiNotAvailable; }

int TelvoClientAsync::asyncPostClose(telvo_opaque_async_resource*) { return kApiNotAvailable; }

int TelvoClientAsync::asyncFetch(telvo_opaque_async_resource*, telvo_async_callback, void*) {
    return kApiNotAvailable;
}

int TelvoClientAsync::asyncFetchBlocking(telvo_opaque_async_resource*, telvo_async_callback, void*) {
    return kApiNotAvailable;
}

int TelvoClientAsync::getAsyncData(telvo_opaque_async_resource*, char*, size_t, size_t*) { return kApiNotAvailable; }

int TelvoClientAsync::abortAsync(telvo_opaque_async_resource*) { return kApiNotAvailable; }

int TelvoClientAsync::asyncClose(telvo_opaque_async_resource*) { return kApiNotAvailable; }

void TelvoClientAsync::clear() {
    // Seam: the resource registry is emptied here; no resource can be made yet.
}

}  // namespace telvo
