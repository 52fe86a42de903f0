#pragma once

// The request handler of telvoFetchUrl and telvoSubmitPostData: runs the URL through the page
// engine and hands the answer and its MIME type to the application in memory it frees with
// telvoFree. A failure before any page exists is answered with the error page instead.

#include <cstddef>
#include <memory>
#include <string>

#include "app/client/impl/request_handler/abstract_request_handler.h"

class PostDataReceiverInterface;

namespace Json {
class Value;
}

namespace telvo {

class ApiRequestHandler : public AbstractRequestHandler {
public:
    ApiRequestHandler(std::shared_ptr<SessionInterface> session, PostDataReceiverInterface* receiver, const char* url,
                      char** result, size_t* length, char** mimeType, ArhDependencyOverrides* overrides);

    bool handleMagicRequest(const char* url) override;
    bool handleError(int eventCode, const char* url) override;

private:
    std::shared_ptr<SessionInterface> session_;
    PostDataReceiverInterface* receiver_;
    const char* url_;
    char** result_;
    size_t* length_;
    char** mimeType_;
};

struct JsonHelper {
    static bool parse(const std::string& text, Json::Value& out);
};

}  // namespace telvo
