#pragma once

// The input of one page request (query string, form fields, values carried over from the
// previous page of the same magic session, values commands add for the template), and the
// process-wide store of magic sessions that carries a multi-page form's answers from one page
// to the next.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace telvo {

class SessionInterface;

using MagicSimpleMap = std::map<std::string, std::string>;

class MagicParameters {
public:
    MagicSimpleMap& getSimpleParameters() { return simple_; }
    std::map<std::string, MagicSimpleMap>& getHashParameters() { return hashes_; }
    std::map<std::string, std::vector<std::string>>& getArrayParameters() { return arrays_; }

    bool isset(const std::string& name) const { return simple_.count(name) != 0; }
    bool get(const std::string& name, std::string& value) const;
    // An absent name is inserted with an empty value.
    std::string get(const std::string& name);
    // URL-decoded; empty when absent or when the value holds a bad escape.
    std::string getDecoded(const std::string& name) const;

    void set(const std::string& name, const std::string& value, bool excludeFromSession);
    void set(const std::string& name, const std::vector<std::string>& values);
    void set(const std::string& name, const MagicSimpleMap& table);
    void remove(const std::string& name);

    bool isSessionExcludedParameter(const std::string& name) const { return excluded_.count(name) != 0; }
    // The first name that is not a simple parameter goes to `missing`. Inserts nothing.
    bool validatePresenceOf(const std::vector<std::string>& names, std::string& missing) const;
    // The first name whose value is empty (an absent name is inserted empty) goes to `offending`.
    bool validateAllNonEmpty(const std::vector<std::string>& names, std::string& offending);
    // Saved entries join where the request has no value of that name.
    void merge(const std::shared_ptr<const MagicSimpleMap>& saved);

private:
    MagicSimpleMap simple_;
    std::set<std::string> excluded_;
    std::map<std::string, MagicSimpleMap> hashes_;
    std::map<std::string, std::vector<std::string>> arrays_;
};

// Ids come from the cryptographic generator and are known to the store from their creation on;
// a request naming an id the store does not know is given a new one, so nobody can plant an id
// on another user. Each id belongs to the telvo session it was made for (or to none, for requests
// without a session): a request of another session never joins it, never sees its values and
// never saves into it. Sessions not used for `kIdleLimit` are dropped, and so are all of a telvo
// session's once it is gone; each telvo session keeps at most `kMaxSessions` (its least recently
// used goes first), so the pages of one session never push out another's; one magic session keeps
// at most `kMaxSavedBytes` of values; secrets (passwords, tokens, session keys) are never saved.
class MagicSessionStore {
public:
    static constexpr std::size_t kIdLength = 32;
    static constexpr std::size_t kMaxSessions = 1024;
    static constexpr std::size_t kMaxSavedBytes = 64 * 1024;
    static constexpr std::chrono::minutes kIdleLimit{30};

    using Clock = std::chrono::steady_clock;
    using Owner = std::shared_ptr<SessionInterface>;

    static MagicSessionStore* instance();

    // A fresh id of the owner's, entered into the store with no values. False when the
    // generator failed.
    bool createSessionId(std::string& id, const Owner& owner = nullptr);
    // Whether the id is a live session of this store and of the owner.
    bool knows(const std::string& id, const Owner& owner = nullptr);
    // Empty for an unknown or expired id, or one of another owner.
    std::shared_ptr<const MagicSimpleMap> getSessionData(const std::string& id, const Owner& owner = nullptr);
    // Replaces what a known id of the owner holds; false (nothing stored) for any other id.
    bool saveSessionData(const std::string& id, const MagicSimpleMap& data, const Owner& owner = nullptr);

    // Whether a parameter name carries a secret that is never kept.
    static bool isSecretName(const std::string& name);

    // For tests: the clock the store reads, and its size.
    void setClockForTest(std::function<Clock::time_point()> now);
    std::size_t size();
    void clearForTest();

private:
    using OwnerKey = std::weak_ptr<SessionInterface>;
    // The ids of one owner, least recently used first.
    struct Bucket {
        bool owned = false;  // the ids belong to a session (not to requests without one)
        std::list<std::string> lru;
    };
    struct Entry {
        std::shared_ptr<const MagicSimpleMap> data;
        Clock::time_point lastUse;
        std::list<std::string>::iterator order;
        const Bucket* owner;  // map nodes do not move: the pointer lives as long as the entry
    };
    using Buckets = std::map<OwnerKey, Bucket, std::owner_less<OwnerKey>>;

    void expireLocked(Clock::time_point now);
    // The entry of an id of the owner, or null.
    Entry* findLocked(const std::string& id, const Owner& owner, Buckets::iterator& bucket);
    void touchLocked(Entry& entry, Bucket& bucket, const std::string& id, Clock::time_point now);
    Clock::time_point now() const;

    std::mutex mutex_;
    std::map<std::string, Entry> sessions_;
    Buckets buckets_;
    std::function<Clock::time_point()> clock_;
};

}  // namespace telvo
