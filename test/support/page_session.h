#pragma once

// A logged-in session for page tests: it keeps the session managers it is asked for (so the
// device connection cache of the session works as a real one does), hands out the driver manager
// the test gives it, and has a key and a user name of the test's choosing.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/client/impl/session/session_interface.h"

namespace telvo::test {

class PageSession : public SessionInterface {
public:
    explicit PageSession(std::string key) : key_(std::move(key)) {}

    void close() override {}
    std::shared_ptr<SessionManager> manager(SessionManagerSlot slot,
                                            const std::function<std::shared_ptr<SessionManager>()>& make) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<SessionManager>& held = slots_[static_cast<int>(slot)];
        if (!held && make) held = make();
        return held;
    }
    std::shared_ptr<HtmlDDManager> htmlDDManager() override { return drivers; }
    bool isLoggedIn() override { return true; }
    void getLastUsedEmail(std::string& out) override { out = email; }
    std::string getSessionKey() override { return key_; }
    bool checkSessionKey(const std::string& key) override { return key == key_; }

    std::shared_ptr<HtmlDDManager> drivers;
    std::string email;

private:
    const std::string key_;
    std::mutex mutex_;
    std::map<int, std::shared_ptr<SessionManager>> slots_;
};

}  // namespace telvo::test
