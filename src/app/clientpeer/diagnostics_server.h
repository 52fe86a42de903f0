#pragma once

// A small HTTP/1.1 server on the loopback address for the client peer's diagnostics resources:
// a GET of a registered path answers 200 with the text its producer returns, anything else 404.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace telvo {

class DiagnosticsServer {
public:
    typedef std::function<std::string()> producer_t;

    DiagnosticsServer();
    ~DiagnosticsServer();
    DiagnosticsServer(const DiagnosticsServer&) = delete;
    DiagnosticsServer& operator=(const DiagnosticsServer&) = delete;

    // Before start.
    void addResource(const std::string& path, producer_t producer);
    // Listens on 127.0.0.1:port (0: chosen by the system) and serves on a thread of its own;
    // false, with the reason in `error`, when it cannot listen.
    bool start(uint16_t port, std::string& error);
    // Closes the listener and every open connection and joins the thread; repeatable.
    void stop();
    // The bound port; 0 when not listening.
    uint16_t port() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace telvo
