#pragma once

// Answers a local client that speaks HTTP with a complete response carrying an HTML error page,
// when the device connection behind it has failed: its pending request is read away first, then
// the response is written; the connection is left open.

#include <memory>
#include <string>

class AbstractConnection;

class HttpErrorDocumentFactory {
public:
    // How long the client's request is waited for, and how much of it is read away at most.
    static constexpr int kRequestWaitMicros = 250000;
    static constexpr unsigned kThrowAwayBytes = 4096;

    static void handleConnectionError(const std::shared_ptr<AbstractConnection>& connection, int code);
    // Status line "HTTP/1.1 200 OK" (the page tells the error), "Connection: close",
    // "Content-Length", "Content-Type: text/html", an empty line, the page.
    static std::string createHttpErrorResponse(int code, const std::string& previousUrl, const std::string& url);
    static std::string createHtmlErrorResponse(int code, const std::string& previousUrl, const std::string& url);
    static std::string renderErrorTemplate(int code, const std::string& previousUrl, const std::string& url);
};
