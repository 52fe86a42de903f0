#pragma once

// Headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe: the
// browser reads commands from its descriptor 3 and writes answers and events to its descriptor 4,
// each message JSON ended by a NUL byte). One page (tab) is attached; every command goes to it
// unless sent to the browser itself. Events are kept in arrival order for the test to inspect.

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pagestest {

class CdpBrowser {
public:
    // The Chromium binary of the system; empty when none is installed.
    static std::string executable();

    // Starts the browser with a fresh profile in `profileDir` and attaches one blank page; throws
    // std::runtime_error when it cannot.
    CdpBrowser(const std::string& executable, const std::string& profileDir);
    ~CdpBrowser();
    CdpBrowser(const CdpBrowser&) = delete;
    CdpBrowser& operator=(const CdpBrowser&) = delete;

    // A command to the page (or to the browser); its result. Throws std::runtime_error on an
    // error answer or when no answer comes within the limit.
    Json::Value call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue),
                     bool toPage = true);
    // The value of a script expression evaluated in the page (awaited when it is a promise).
    Json::Value evaluate(const std::string& expression);

    // Number of events received so far; events from index `from` on.
    size_t eventCount() const;
    std::vector<Json::Value> eventsFrom(size_t from) const;
    // Waits until an event of the method has arrived at an index >= `from`; false at the deadline.
    bool waitForEvent(const std::string& method, size_t from, std::chrono::steady_clock::duration limit);

private:
    void send(const Json::Value& message);
    void readLoop();

    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int nextId_ = 1;
    std::map<int, Json::Value> answers_;
    std::vector<Json::Value> events_;
    bool closed_ = false;
    std::string sessionId_;
};

}  // namespace pagestest
