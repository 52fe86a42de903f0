/*
 * Holds the parameters of a request and, across requests, the values saved per magic session.
 * MagicParameters keeps simple, array and hash values in separate maps; merge() fills gaps from
 * saved data. MagicSessionStore finds entries by id and groups them in one bucket per owning
 * session, whose list runs from least to most recently used. Its public operations on sessions
 * lock mutex_ and expire old entries before they look anything up; helpers named "Locked" rely on
 * that lock.
 */
#include "app/client/impl/magic/magic_parameters.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "base/log.h"
#include "crypto/random.h"
#include "util/http_utils.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

// `value` is left as it was when the name is missing, so a caller can preset a default.
bool MagicParameters::get(const std::string& name, std::string& value) const {
    auto it = simple_.find(name);
    if (it == simple_.end()) return false;
    value = it->second;
    return true;
}

// Unlike the const overload, this adds a missing name to simple_ with an empty value, so later
// lookups find it.
std::string MagicParameters::get(const std::string& name) { return simple_[name]; }

std::string MagicParameters::getDecoded(const std::string& name) const {
    auto it = simple_.find(name);
    if (it == simple_.end()) return std::string();
    std::string decoded;
    // Text that cannot be decoded gives the same empty result as a missing name.
    if (!HttpUtils::urldecode(it->second, decoded)) return std::string();
    return decoded;
}

void MagicParameters::set(const std::string& name, const std::string& value, bool excludeFromSession) {
    simple_[name] = value;
    // The mark only accumulates: neither a later set() without the flag nor remove() takes it
    // away.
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

// A missing name counts as empty. The first offender in the order of `names` is reported; on
// success `offending` is not written.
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
    // insert() never overwrites, so the request wins: with q=b in the request and q=a, n=1 saved,
    // the result is q=b, n=1.
    for (const auto& entry : *saved) simple_.insert(entry);
}

// ---- store ----

MagicSessionStore* MagicSessionStore::instance() {
    static MagicSessionStore* store = new MagicSessionStore();  // never destroyed: usable during exit
    return store;
}

// Call with mutex_ held, since setClockForTest() may replace clock_.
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
    buckets_.clear();
}

void MagicSessionStore::expireLocked(Clock::time_point at) {
    for (auto bucket = buckets_.begin(); bucket != buckets_.end();) {
        // A session that is gone takes its magic sessions with it.
        const bool gone = bucket->second.owned && bucket->first.expired();
        std::list<std::string>& lru = bucket->second.lru;
        while (!lru.empty()) {
            auto it = sessions_.find(lru.front());
            // The list is ordered by last use, so the first entry still fresh ends the scan. An
            // entry idle for exactly kIdleLimit is already removed.
            if (!gone && it != sessions_.end() && at - it->second.lastUse < kIdleLimit) break;
            if (it != sessions_.end()) sessions_.erase(it);
            lru.pop_front();
        }
        // Only an empty bucket is erased, so no remaining entry can hold a pointer to it.
        bucket = lru.empty() ? buckets_.erase(bucket) : std::next(bucket);
    }
}

// `bucket` is usable only when the result is not null, and both are valid only while the lock is
// held.
MagicSessionStore::Entry* MagicSessionStore::findLocked(const std::string& id, const Owner& owner,
                                                        Buckets::iterator& bucket) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    bucket = buckets_.find(OwnerKey(owner));
    // The id must stand in the owner's own list: an id of another session is no id here.
    if (bucket == buckets_.end() || it->second.owner != &bucket->second) return nullptr;
    return &it->second;
}

// `id` must not refer to the string inside the list: that node is destroyed before the id is
// inserted again at the end.
void MagicSessionStore::touchLocked(Entry& entry, Bucket& bucket, const std::string& id, Clock::time_point at) {
    entry.lastUse = at;
    bucket.lru.erase(entry.order);
    entry.order = bucket.lru.insert(bucket.lru.end(), id);
}

bool MagicSessionStore::createSessionId(std::string& id, const Owner& owner) {
    // Letters a-z drawn without bias: bytes from 234 up (26 * 9) are thrown away.
    Random random(true);
    std::string made;
    unsigned char pool[64];
    // A pool may yield too few letters after the discards, so drawing repeats until the id is
    // full. Byte 233 still counts and gives 'z', as 233 % 26 is 25. All this happens before the
    // lock is taken.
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
    Bucket& bucket = buckets_[OwnerKey(owner)];
    bucket.owned = owner != nullptr;
    // Makes room for one more by dropping this owner's least recently used sessions; other owners
    // lose none.
    while (bucket.lru.size() >= kMaxSessions) {
        sessions_.erase(bucket.lru.front());
        bucket.lru.pop_front();
    }
    // The list node is made first because the entry stores its iterator. It also stores the
    // bucket's address, so buckets_ must be a container that does not move its elements.
    Entry entry{std::make_shared<const MagicSimpleMap>(), at, bucket.lru.insert(bucket.lru.end(), made), &bucket};
    sessions_.emplace(made, std::move(entry));
    id = made;
    return true;
}

// Does not count as use: the idle time runs on, unlike after getSessionData().
bool MagicSessionStore::knows(const std::string& id, const Owner& owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    expireLocked(now());
    Buckets::iterator bucket;
    return findLocked(id, owner, bucket) != nullptr;
}

std::shared_ptr<const MagicSimpleMap> MagicSessionStore::getSessionData(const std::string& id, const Owner& owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point at = now();
    expireLocked(at);
    Buckets::iterator bucket;
    Entry* entry = findLocked(id, owner, bucket);
    if (entry == nullptr) return nullptr;
    touchLocked(*entry, bucket->second, id, at);
    // The caller shares the map and can read it after the lock is released, because a later save
    // swaps in a new map and leaves this one unchanged.
    return entry->data;
}

bool MagicSessionStore::isSecretName(const std::string& name) { return isSecretParameterName(name); }

bool MagicSessionStore::saveSessionData(const std::string& id, const MagicSimpleMap& data, const Owner& owner) {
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
    Buckets::iterator bucket;
    Entry* entry = findLocked(id, owner, bucket);
    if (entry == nullptr) return false;
    // Replaces the saved values as a whole, so a name absent from `data` is forgotten.
    entry->data = std::move(kept);
    touchLocked(*entry, bucket->second, id, at);
    return true;
}

}  // namespace telvo
