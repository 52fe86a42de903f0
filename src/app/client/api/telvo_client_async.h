#pragma once

#include <cstddef>
#include <memory>

#include "telvo_client_api.h"

namespace telvo {

class AsyncRegistry;

// The API object behind the asynchronous-fetch functions of the C interface: a registry of
// resources, each one URL fetch or post that runs on an "AsyncRetriever" thread of its own and
// hands its answer out through the application's callback and getAsyncData.
//
// Status 21 (TELVO_INVALID_RESOURCE) answers a handle that is not registered: never issued,
// closed, or from before a shutdown.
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
    // Shutdown, before it waits for the calls in flight: stops every resource, so that no
    // retriever keeps waiting for an answer to be copied out (by a callback that the closed API
    // now turns away) and every blocking fetch returns.
    void abortAll();
    // Shutdown: forget every resource (their fetch threads are joined as they go).
    void clear();

private:
    std::unique_ptr<AsyncRegistry> registry_;
};

}  // namespace telvo
