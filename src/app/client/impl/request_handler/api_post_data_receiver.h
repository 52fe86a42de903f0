#pragma once

// The body of a telvoSubmitPostData call as the page engine reads it. The caller's bytes are
// borrowed, not copied: they must live until the request has finished.

#include <cstddef>
#include <string>

#include "app/client/impl/request_handler/post_data_receiver_interface.h"

namespace telvo {

class ApiPostDataReceiver : public PostDataReceiverInterface {
public:
    // No body: not a post request.
    ApiPostDataReceiver() = default;
    // A post request. With an empty content type, a first line "Content-Type: <type>\r\n" of the
    // body gives the type and is cut off.
    ApiPostDataReceiver(const char* data, size_t length, const char* contentType);

    int receivePostData(char** data, size_t& length, char** contentType) override;
    bool isPostRequest() override;
    bool isPostRequestWithData() override;

    const std::string& contentType() const { return contentType_; }
    size_t length() const { return length_; }
    const char* data() const { return data_; }

private:
    const char* data_ = nullptr;
    size_t length_ = 0;
    std::string contentType_;
    bool post_ = false;
};

}  // namespace telvo
