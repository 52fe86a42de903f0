#pragma once

#include <cstddef>

#include "telvo_client_api.h"

namespace telvo {

// The API object behind the asynchronous-fetch functions of the C interface; owns the resource
// handles. Operations whose machinery is not part of the library yet answer TELVO_NOT_STARTED
// and write none of their out-parameters.
class TelvoClientAsync {
public:
    TelvoClientAsync();
    ~TelvoClientAsync();
    TelvoClientAsync(const TelvoClientAsync&) = delete;
    TelvoClientAsync& operator=(const TelvoClientAsync&) = delete;

    int asyncInit(telvo_opaque_handle* session, telvo_opaque_async_resource** resource, const char* url);
    int asyncSetPostData(telvo_opaque_async_resource* resource, const char* contentType,
                         telvo_async_post_data_producer producer, void* userData);
    int asyncSetPostDataNoCb(telvo_opaque_async_resource* resource, const char* contentType);
    int asyncPostData(telvo_opaque_async_resource* resource, const char* data, size_t length);
    int asyncPostClose(telvo_opaque_async_resource* resource);
    int asyncFetch(telvo_opaque_async_resource* resource, telvo_async_callback callback, void* userData);
    int asyncFetchBlocking(telvo_opaque_async_resource* resource, telvo_async_callback callback, void* userData);
    int getAsyncData(telvo_opaque_async_resource* resource, char* buffer, size_t size, size_t* count);
    int abortAsync(telvo_opaque_async_resource* resource);
    int asyncClose(telvo_opaque_async_resource* resource);
    // Shutdown: forget every resource (their fetch threads are joined as they go).
    void clear();
};

}  // namespace telvo
