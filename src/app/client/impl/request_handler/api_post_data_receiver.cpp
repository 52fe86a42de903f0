/*
 * Holds a view of the caller's post body and hands out malloc'd copies of it on request. The
 * constructor settles where the body starts and what its type is, so the other methods only read
 * that result.
 */
#include "app/client/impl/request_handler/api_post_data_receiver.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {
const char kHeader[] = "Content-Type: ";
// Without the terminating zero: 14 characters.
constexpr size_t kHeaderLength = sizeof kHeader - 1;
}  // namespace

ApiPostDataReceiver::ApiPostDataReceiver(const char* data, size_t length, const char* contentType)
    : data_(data), length_(data == nullptr ? 0 : length), contentType_(contentType != nullptr ? contentType : ""),
      post_(true) {
    // The length test runs before memcmp, which also keeps null data, whose length was set to 0,
    // from being read.
    if (!contentType_.empty() || length_ < kHeaderLength || std::memcmp(data_, kHeader, kHeaderLength) != 0) return;
    // For "Content-Type: a/b\r\nxyz" (22 bytes) the line end is found at i = 17: the type becomes
    // the 3 bytes "a/b", and the body moves on by 19 and keeps 3 bytes. With no line end, body and
    // type stay as given.
    for (size_t i = kHeaderLength; i + 1 < length_; ++i) {
        if (data_[i] == '\r' && data_[i + 1] == '\n') {
            contentType_.assign(data_ + kHeaderLength, i - kHeaderLength);
            data_ += i + 2;
            length_ -= i + 2;
            return;
        }
    }
}

int ApiPostDataReceiver::receivePostData(char** data, size_t& length, char** contentType) {
    if (!post_) return 7;
    // At least one byte is requested, so a null result means failure even for an empty body.
    char* copy = static_cast<char*>(std::malloc(length_ == 0 ? 1 : length_));
    char* type = strdup(contentType_.c_str());
    if (copy == nullptr || type == nullptr) {
        std::free(copy);
        std::free(type);
        return 7;
    }
    if (length_ > 0) std::memcpy(copy, data_, length_);
    *data = copy;
    length = length_;
    *contentType = type;
    return 0;
}

bool ApiPostDataReceiver::isPostRequest() {
    TLOG_TRACE << "API post data receiver - isPostRquest?" << (post_ ? "yes" : "no");
    return post_;
}

bool ApiPostDataReceiver::isPostRequestWithData() {
    const bool with = post_ && length_ > 0;
    TLOG_TRACE << "API post data receiver - isPostRquest?" << (with ? "yes" : "no") << ", len=" << length_;
    return with;
}

}  // namespace telvo
