/*
 * Starts a headless Chromium as a child process and drives it with JSON messages over two pipes.
 * The constructor launches the browser, starts a reader thread and opens a page session. After
 * that, each command gets its own id, and its caller sleeps until the reader thread has stored the
 * answer under that id. Messages without an id are kept as events in order of arrival, to be read
 * by position. The mutex guards the answers, the events, the id counter and the closed flag, which
 * both sides share.
 */
#include "integration/pages/cdp_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace pagestest {

namespace {

// No answer within this time means the browser is stuck; every wait of the tests is bounded.
constexpr auto kAnswerLimit = std::chrono::seconds(90);

// A pipe may take only part of the data, so the loop goes on from where the last write stopped: if
// 65536 of 100000 bytes are taken, the next write offers the remaining 34464.
void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("writing to the browser: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string CdpBrowser::executable() {
    // The binary itself; the launcher script in /usr/bin only adds flags of the desktop.
    for (const char* candidate : {"/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    // Empty means that none of the candidates can be executed.
    return std::string();
}

CdpBrowser::CdpBrowser(const std::string& executable, const std::string& profileDir) {
    int commands[2];
    int answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::filesystem::create_directories(profileDir);
    const std::string log = profileDir + "/chromium.log";
    const std::string userDataDir = "--user-data-dir=" + profileDir + "/profile";
    std::vector<std::string> args = {executable,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
                                     "--window-size=900,700",
                                     "--remote-debugging-pipe",
                                     userDataDir,
                                     "about:blank"};
    // argv points into the strings of args, so args must stay unchanged until execv. Both are
    // built before the fork, which leaves the child with nothing but system calls to make.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The browser reads commands on descriptor 3 and writes answers on descriptor 4.
        ::dup2(commands[0], 3);
        ::dup2(answers[1], 4);
        // Each start empties the log. If it can't be opened, the browser keeps the output streams
        // of the test.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    toBrowser_ = commands[1];
    fromBrowser_ = answers[0];
    // The reader must run before the first call(), which waits for answers that only this thread
    // delivers.
    reader_ = std::thread([this] { readLoop(); });

    Json::Value target(Json::objectValue);
    target["url"] = "about:blank";
    const std::string targetId = call("Target.createTarget", target, false)["targetId"].asString();
    Json::Value attach(Json::objectValue);
    attach["targetId"] = targetId;
    // Flattened sessions share the one connection, and messages for the page are told apart by the
    // sessionId that call() adds.
    attach["flatten"] = true;
    sessionId_ = call("Target.attachToTarget", attach, false)["sessionId"].asString();
    if (sessionId_.empty()) throw std::runtime_error("no page session");
}

CdpBrowser::~CdpBrowser() {
    try {
        Json::Value close(Json::objectValue);
        close["id"] = 0;
        close["method"] = "Browser.close";
        // Sent directly, since call() would wait for an answer and throw without one; here the end
        // of the answer pipe is what counts.
        send(close);
    } catch (const std::exception&) {
    }
    // The browser ends itself on Browser.close (its end of the answer pipe closes as it exits);
    // one that does not is ended by its own id.
    bool closed;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closed = changed_.wait_for(lock, std::chrono::seconds(30), [this] { return closed_; });
    }
    // The id can't have passed to another process yet, because the child is not reaped before
    // waitpid.
    if (!closed) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(toBrowser_);
    // The descriptor is closed only after the join, so the reader never reads from a number that
    // has been closed or reused.
    if (reader_.joinable()) reader_.join();
    ::close(fromBrowser_);
}

void CdpBrowser::send(const Json::Value& message) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // Each message ends with a zero byte. It is built with a count because a plain "\0" literal
    // would convert to an empty string.
    writeAll(toBrowser_, Json::writeString(builder, message) + std::string(1, '\0'));
}

void CdpBrowser::readLoop() {
    std::string pending;
    char buffer[65536];
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (true) {
        const ssize_t n = ::read(fromBrowser_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        // One read may bring several messages or end inside one. After {A}, a zero byte and half
        // of {B}, A is handled and the half stays in pending until the rest arrives.
        while ((end = pending.find('\0')) != std::string::npos) {
            const std::string text = pending.substr(0, end);
            pending.erase(0, end + 1);
            Json::Value message;
            std::string errors;
            if (!reader->parse(text.data(), text.data() + text.size(), &message, &errors)) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (message.isMember("id")) {
                answers_[message["id"].asInt()] = message;
            } else {
                events_.push_back(message);
            }
            changed_.notify_all();
        }
    }
    // Wakes every waiter when the pipe ends, so nobody sits out the full limit for a browser that
    // is gone.
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

Json::Value CdpBrowser::call(const std::string& method, const Json::Value& params, bool toPage) {
    Json::Value message(Json::objectValue);
    int id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextId_++;
    }
    message["id"] = id;
    message["method"] = method;
    message["params"] = params;
    if (toPage) message["sessionId"] = sessionId_;
    // The mutex is not held while sending, so the reader can go on storing messages. An answer
    // that comes before the wait begins is found by its first check.
    send(message);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kAnswerLimit, [&] { return closed_ || answers_.count(id) != 0; }) ||
        answers_.count(id) == 0) {
        throw std::runtime_error("no answer from the browser to " + method);
    }
    Json::Value answer = answers_[id];
    // Each answer is handed out once and then dropped, so the map does not grow with the calls.
    answers_.erase(id);
    if (answer.isMember("error")) {
        throw std::runtime_error(method + ": " + answer["error"].toStyledString());
    }
    return answer["result"];
}

Json::Value CdpBrowser::evaluate(const std::string& expression) {
    Json::Value params(Json::objectValue);
    params["expression"] = expression;
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
    const Json::Value result = call("Runtime.evaluate", params);
    // A script that throws still counts as an answered command, so its failure shows up here and
    // not as the "error" that call() checks.
    if (result.isMember("exceptionDetails")) {
        throw std::runtime_error("script failed: " + expression + "\n" + result["exceptionDetails"].toStyledString());
    }
    // Null if the script yields undefined, as the answer then has no value.
    return result["result"]["value"];
}

size_t CdpBrowser::eventCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

std::vector<Json::Value> CdpBrowser::eventsFrom(size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A position at or past the end gives an empty list. Otherwise the caller gets a copy, which
    // it can use without the lock.
    if (from >= events_.size()) return {};
    return std::vector<Json::Value>(events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end());
}

// Events from position from onwards count even if they came before this call. Taking eventCount()
// before an action, say 5, and passing it here covers index 5 and later, so a quick event isn't
// missed. Once the browser has closed the result is false, even if the event is in the list.
bool CdpBrowser::waitForEvent(const std::string& method, size_t from, std::chrono::steady_clock::duration limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        for (size_t i = from; i < events_.size(); ++i) {
            if (events_[i]["method"].asString() == method) return true;
        }
        return closed_;
    }) && !closed_;
}

}  // namespace pagestest
