/*
 * Answers a URL by running the page engine and copying its document into memory the application
 * owns. Errors take the same way: handleError builds the URL of an error page and passes it to
 * handleMagicRequest, so the application gets a page in either case. The output pointers are
 * written only when an answer is complete; on false they are left as they were.
 */
#include "app/client/impl/request_handler/api_request_handler.h"

#include <json/json.h>

#include <cstdlib>
#include <cstring>

#include "app/client/impl/magic/commands/show_error_command.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/request_handler/post_data_receiver_interface.h"
#include "base/log.h"
#include "util/data_chunk.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// The base class is initialised first and takes a copy of the session; only then is the parameter
// moved into session_. The URL, the receiver and the three output pointers are borrowed and must
// stay valid until the request is handled.
ApiRequestHandler::ApiRequestHandler(std::shared_ptr<SessionInterface> session, PostDataReceiverInterface* receiver,
                                     const char* url, char** result, size_t* length, char** mimeType,
                                     ArhDependencyOverrides* overrides)
    : AbstractRequestHandler(session, url, overrides),
      session_(std::move(session)),
      receiver_(receiver),
      url_(url),
      result_(result),
      length_(length),
      mimeType_(mimeType) {}

bool ApiRequestHandler::handleMagicRequest(const char* url) {
    const std::string logged = redactUrl(url);
    if (receiver_ != nullptr) {
        const bool withData = receiver_->isPostRequestWithData();
        const bool post = receiver_->isPostRequest();
        TLOG_TRACE << "Handling magic API request " << logged << ", post method? " << post
                   << ", post data available? " << withData;
    } else {
        TLOG_TRACE << "Handling magic API get request " << logged;
    }
    // Still null if the handler produces no document; an answered request then yields a
    // zero-length result, not a failure.
    std::shared_ptr<DataChunk> document;
    MagicHandler handler(url, document, receiver_, session_, nullptr);
    std::string mime;
    const int result = handler.handleRequest(mime);
    switch (result) {
        case MagicHandler::answered: {
            TLOG_DEBUG << "Successfully handled magic URL " << logged << ", mimetype of generated response: " << mime;
            const size_t size = document ? document->getSize() : 0;
            // An empty page still gets a one-byte block, so the caller receives a pointer it can
            // free and null keeps meaning out of memory.
            char* copy = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
            char* type = strdup(mime.c_str());
            if (copy == nullptr || type == nullptr) {
                // Either allocation may be the one that succeeded; free accepts null, so both are
                // released.
                std::free(copy);
                std::free(type);
                TLOG_ERROR << "Out of memory for the answer of " << logged;
                return false;
            }
            if (size > 0) std::memcpy(copy, document->getBuffer(), size);
            *result_ = copy;
            *length_ = size;
            *mimeType_ = type;
            return true;
        }
        case MagicHandler::noCommand:
            TLOG_WARN << "Invalid magic URL: " << logged;
            return false;
        case MagicHandler::failed:
            TLOG_ERROR << "Handling of magic URL " << logged << " failed";
            return false;
        default:
            TLOG_WARN << "Assertion failed - should have checked if url was magic before invoke handleMagicRequest";
            return false;
    }
}

// Returns true when the error page was produced, so true does not mean that the original URL
// worked. A failure of the error page itself just returns false and does not come back here, which
// rules out a loop.
bool ApiRequestHandler::handleError(int eventCode, const char* url) {
    TLOG_ERROR << "An error occurred when handling url " << redactUrl(url) << ": " << eventCode;
    // The failed URL travels redacted: the error page shows it and every log line names it.
    return handleMagicRequest(ShowErrorCommand::createUrl(eventCode, redactUrl(url)).c_str());
}

// Reports malformed text by returning false; the null last argument discards the parser's error
// message. The range is passed by pointers, so the length comes from the string, not from a
// terminator.
bool JsonHelper::parse(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &out, nullptr);
}

}  // namespace telvo
