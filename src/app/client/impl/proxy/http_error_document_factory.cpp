#include "app/client/impl/proxy/http_error_document_factory.h"

#include <vector>

#include "app/client/impl/magic/magic_context.h"
#include "app/common/connection/abstract_connection.h"
#include "base/event.h"
#include "base/log.h"
#include "util/data_chunk.h"

TELVO_LOG_MODULE(CONNECTION);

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
    // The page of the code as the pages of URLs show it: the skin's "error.tpt" with the code's
    // texts, and for NOT_LOGGED_IN the redirect to the login form. The context has no session, so
    // the detail is given.
    std::shared_ptr<DataChunk> answer;
    {
        telvo::MagicContext context(url, answer, nullptr, nullptr, false);
        context.handleError(code, "(undefined)", std::string(), previousUrl);
    }
    // Without a document (nothing could be rendered, which the context reports itself) the
    // response carries an empty body.
    return answer ? std::string(answer->getBuffer(), answer->getSize()) : std::string();
}
