// POST bodies of self pages as the post-data helper reads them: the text up to the first line
// feed is the MIME type, the rest the body (header block cut off, then parsed).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "app/client/impl/http_post/post_data_receiver_helper.h"
#include "app/client/impl/request_handler/post_data_receiver_interface.h"

namespace {

class Receiver : public PostDataReceiverInterface {
public:
    Receiver(const std::string& body, const std::string& mimeType) : body_(body), mimeType_(mimeType) {}
    int receivePostData(char** data, size_t& length, char** contentType) override {
        *data = static_cast<char*>(std::malloc(body_.size() + 1));
        std::memcpy(*data, body_.data(), body_.size());
        length = body_.size();
        *contentType = strdup(mimeType_.c_str());
        return 0;
    }
    bool isPostRequest() override { return true; }
    bool isPostRequestWithData() override { return true; }

private:
    std::string body_, mimeType_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string mimeType = input.substr(0, newline);
    const std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    std::string stripped = body;
    if (telvo::PostDataReceiverHelper::stripHeader(stripped) && stripped.size() > body.size()) std::abort();
    Receiver receiver(body, mimeType);
    std::map<std::string, std::string> parameters;
    telvo::PostDataReceiverHelper(&receiver).receiveAndParsePostData(parameters);
    return 0;
}
