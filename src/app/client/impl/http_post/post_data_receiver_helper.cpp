#include "app/client/impl/http_post/post_data_receiver_helper.h"

#include <cstdlib>
#include <memory>

#include "app/client/impl/request_handler/post_data_receiver_interface.h"
#include "base/log.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace {

struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};
using CBuffer = std::unique_ptr<char, FreeDeleter>;

bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

// "Name: value": a field name of token characters directly followed by a colon.
bool isHeaderField(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && isTokenChar(line[i])) ++i;
    return i > 0 && i < line.size() && line[i] == ':';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/d.d" at `at`.
bool isHttpVersion(const std::string& line, size_t at) {
    return line.compare(at, 5, "HTTP/") == 0 && line.size() >= at + 8 && isDigit(line[at + 5]) &&
           line[at + 6] == '.' && isDigit(line[at + 7]);
}

// A request line "METHOD target HTTP/d.d" or a status line "HTTP/d.d code ...".
bool isStartLine(const std::string& line) {
    if (isHttpVersion(line, 0)) return line.size() > 8 && line[8] == ' ';
    const size_t methodEnd = line.find(' ');
    const size_t targetEnd = methodEnd == std::string::npos ? methodEnd : line.find(' ', methodEnd + 1);
    if (methodEnd == 0 || targetEnd == std::string::npos || targetEnd == methodEnd + 1) return false;
    for (size_t i = 0; i < methodEnd; ++i) {
        if (!isTokenChar(line[i])) return false;
    }
    return isHttpVersion(line, targetEnd + 1) && line.size() == targetEnd + 9;
}

// The line starting at `start` without its line end; `next` is where the following line starts
// (npos at the end of the text).
std::string lineAt(const std::string& text, size_t start, size_t& next) {
    const size_t end = text.find('\n', start);
    next = end == std::string::npos ? end : end + 1;
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

PostDataReceiverHelper::PostDataReceiverHelper(PostDataReceiverInterface* receiver) : receiver_(receiver) {}

int PostDataReceiverHelper::receiveAndParsePostData(std::map<std::string, std::string>& parameters) {
    char* rawData = nullptr;
    char* rawMimeType = nullptr;
    size_t length = 0;
    const int status = receiver_ == nullptr ? 7 : receiver_->receivePostData(&rawData, length, &rawMimeType);
    if (status != 0) {
        TLOG_ERROR << "Failure when receiving post data from browser, status=" << status;
        return status;
    }
    CBuffer data(rawData);
    const std::string mimeType = rawMimeType != nullptr ? rawMimeType : "";
    std::free(rawMimeType);
    if (mimeType.empty()) {
        TLOG_ERROR << "MIME type was empty";
        return 4;
    }
    TLOG_DEBUG << "Got POST request of size " << length << " and MIME type " << mimeType << ", parsing it";
    std::string body = data ? std::string(data.get(), length) : std::string();
    if (!stripHeader(body)) {
        TLOG_ERROR << "Could not strip HTTP header from form data";
        return 5;
    }
    const bool ok = HttpUtils::parsePostData(body, mimeType, parameters);
    TLOG_TRACE << "Parsed post data into map with " << parameters.size() << " entries";
    return ok ? 0 : 5;
}

bool PostDataReceiverHelper::stripHeader(std::string& body) {
    size_t next = 0;
    const std::string first = lineAt(body, 0, next);
    if (next == std::string::npos) return true;
    // Only a start line surely begins a header block; a first line that merely looks like a
    // field ("Note: call me" in a text/plain body) begins one only when a blank line ends it.
    const bool startLine = isStartLine(first);
    if (!startLine && !isHeaderField(first)) return true;
    while (next != std::string::npos && next < body.size()) {
        const std::string line = lineAt(body, next, next);
        if (line.empty()) {
            body.erase(0, next == std::string::npos ? body.size() : next);
            return true;
        }
        const bool folded = line[0] == ' ' || line[0] == '\t';
        if (!folded && !isHeaderField(line)) return !startLine;
    }
    return !startLine;
}

bool PostDataReceiverHelper::parseQueryString(const std::string& query,
                                              std::map<std::string, std::string>& parameters, bool decode) {
    return HttpUtils::parseQueryString(query, parameters, decode);
}

}  // namespace telvo
