#include "app/client/impl/magic/magic_parameters.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "crypto/random.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

bool MagicParameters::get(const std::string& name, std::string& value) const {
    auto it = simple_.find(name);
    if (it == simple_.end()) return false;
    value = it->second;
    return true;
}

std::string MagicParameters::get(const std::string& name) { return simple_[name]; }

std::string MagicParameters::getDecoded(const std::string& name) const {
    auto it = simple_.find(name);
    if (it == simple_.end()) return std::string();
    std::string decoded;
    if (!HttpUtils::urldecode(it->second, decoded)) return std::string();
    return decoded;
}

void MagicParameters::set(const std::string& name, const std::string& value, bool excludeFromSession) {
    simple_[name] = value;
    if (excludeFromSession) excluded_.insert(name);
}

void MagicParameters::set(const std::string& name, const std::vector<std::string>& values) { arrays_[name] = values; }

void MagicParameters::set(const std::string& name, const MagicSimpleMap& table) { hashes_[name] = table; }

void MagicParameters::remove(const std::string& name) { simple_.erase(name); }

bool MagicParameters::validatePresenceOf(const std::vector<std::string>& names, std::string& missing) const {
    for (const std::string& name : names) {
        if (!isset(name)) {
            missing = name;
            return false;
        }
    }
    return true;
}

bool MagicParameters::validateAllNonEmpty(const std::vector<std::string>& names, std::string& offending) {
    for (const std::string& name : names) {
        if (get(name).empty()) {
            offending = name;
            return false;
        }
    }
    return true;
}

void MagicParameters::merge(const std::shared_ptr<const MagicSimpleMap>& saved) {
    if (!saved) return;
    for (const auto& entry : *saved) simple_.insert(entry);
}

// ---- store ----

MagicSessionStore* MagicSessionStore::instance() {
    static MagicSessionStore* store = new MagicSessionStore();  // never destroyed: usable during exit
    return store;
}

MagicSessionStore::Clock::time_point MagicSessionStore::now() const { return clock_ ? clock_() : Clock::now(); }

void MagicSessionStore::setClockForTest(std::function<Clock::time_point()> now) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(now);
}

std::size_t MagicSessionStore::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    expireLocked(now());
    return sessions_.size();
}

void MagicSessionStore::clearForTest() {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.clear();
    lru_.clear();
}

void MagicSessionStore::expireLocked(Clock::time_point at) {
    while (!lru_.empty()) {
        auto it = sessions_.find(lru_.front());
        if (it != sessions_.end() && at - it->second.lastUse < kIdleLimit) break;
        if (it != sessions_.end()) sessions_.erase(it);
        lru_.pop_front();
    }
}

void MagicSessionStore::touchLocked(Entry& entry, const std::string& id, Clock::time_point at) {
    entry.lastUse = at;
    lru_.erase(entry.order);
    entry.order = lru_.insert(lru_.end(), id);
}

bool MagicSessionStore::createSessionId(std::string& id) {
    // Letters a-z drawn without bias: bytes from 234 up (26 * 9) are thrown away.
    Random random(true);
    std::string made;
    unsigned char pool[64];
    while (made.size() < kIdLength) {
        if (random.random(pool, sizeof pool) != 1) {
            TLOG_ERROR << "Could not make a magic session id: the random generator failed";
            return false;
        }
        for (unsigned char b : pool) {
            if (b >= 234 || made.size() == kIdLength) continue;
            made += static_cast<char>('a' + b % 26);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point at = now();
    expireLocked(at);
    if (sessions_.count(made) != 0) return false;  // 26^32 ids: a repeat means a broken generator
    while (sessions_.size() >= kMaxSessions && !lru_.empty()) {
        sessions_.erase(lru_.front());
        lru_.pop_front();
    }
    Entry entry{std::make_shared<const MagicSimpleMap>(), at, lru_.insert(lru_.end(), made)};
    sessions_.emplace(made, std::move(entry));
    id = made;
    return true;
}

bool MagicSessionStore::knows(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    expireLocked(now());
    return sessions_.count(id) != 0;
}

std::shared_ptr<const MagicSimpleMap> MagicSessionStore::getSessionData(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point at = now();
    expireLocked(at);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    touchLocked(it->second, id, at);
    return it->second.data;
}

bool MagicSessionStore::isSecretName(const std::string& name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("password") != std::string::npos || lower.find("passwd") != std::string::npos ||
           lower.find("token") != std::string::npos || lower == "session_key";
}

bool MagicSessionStore::saveSessionData(const std::string& id, const MagicSimpleMap& data) {
    auto kept = std::make_shared<MagicSimpleMap>();
    std::size_t bytes = 0;
    for (const auto& entry : data) {
        if (isSecretName(entry.first)) continue;
        const std::size_t size = entry.first.size() + entry.second.size();
        // Values that would overflow the session's share are not carried over (large texts such
        // as a log excerpt are no form defaults).
        if (bytes + size > kMaxSavedBytes) continue;
        bytes += size;
        kept->insert(entry);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point at = now();
    expireLocked(at);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    it->second.data = std::move(kept);
    touchLocked(it->second, id, at);
    return true;
}

}  // namespace telvo
