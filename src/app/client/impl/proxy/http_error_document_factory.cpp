#include "app/client/impl/proxy/http_error_document_factory.h"

#include <vector>

#include "app/common/connection/abstract_connection.h"
#include "base/event.h"
#include "base/log.h"

TELVO_LOG_MODULE(CONNECTION);

namespace {

std::string escapeHtml(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

void HttpErrorDocumentFactory::handleConnectionError(const std::shared_ptr<AbstractConnection>& connection, int code) {
    const std::string response = createHttpErrorResponse(code, std::string(), std::string());
    if (connection->getReceiveStatus(kRequestWaitMicros) == AbstractConnection::CS_OK) {
        TLOG_DEBUG << "Receiving throw-away request to be able to send error response";
        // The request is read away unseen: it may carry the client's cookies, so only its size is logged.
        std::vector<char> buffer(kThrowAwayBytes);
        unsigned received = 0;
        if (connection->receive(buffer.data(), kThrowAwayBytes, received) != AbstractConnection::CS_OK) received = 0;
        TLOG_TRACE << "Received throw-away request of size " << received;
    }
    connection->send(response.data(), static_cast<int>(response.size()));
}

std::string HttpErrorDocumentFactory::createHttpErrorResponse(int code, const std::string& previousUrl,
                                                              const std::string& url) {
    const std::string body = renderErrorTemplate(code, previousUrl, url);
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html\r\n\r\n" + body;
}

std::string HttpErrorDocumentFactory::createHtmlErrorResponse(int code, const std::string& previousUrl,
                                                              const std::string& url) {
    return renderErrorTemplate(code, previousUrl, url);
}

std::string HttpErrorDocumentFactory::renderErrorTemplate(int code, const std::string& previousUrl,
                                                          const std::string& url) {
    std::string header;
    std::string body;
    telvo::detailedMessage(code, header, body, std::string(), std::string(), "(undefined)");
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escapeHtml(header) +
                       "</title></head>\n<body><h1>" + escapeHtml(header) + "</h1>\n" + body + "\n";
    if (!url.empty()) page += "<p><a href=\"" + escapeHtml(url) + "\">Try again</a></p>\n";
    if (!previousUrl.empty()) page += "<p><a href=\"" + escapeHtml(previousUrl) + "\">Back</a></p>\n";
    return page + "</body></html>\n";
}
