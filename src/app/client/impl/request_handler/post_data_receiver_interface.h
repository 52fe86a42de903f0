#pragma once

// The body of the request being served, for the pages that read one. May be absent (null) for
// a request without a body.

#include <cstddef>

class PostDataReceiverInterface {
public:
    virtual ~PostDataReceiverInterface() = default;
    // 0: `data` (length bytes, malloc'd) and `contentType` (strdup'd) are handed out and belong
    // to the caller, who releases both with free(). Any other value: nothing was handed out.
    virtual int receivePostData(char** data, size_t& length, char** contentType) = 0;
    virtual bool isPostRequest() = 0;
    virtual bool isPostRequestWithData() = 0;
};
