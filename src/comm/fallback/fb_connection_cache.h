#pragma once

// The process-wide list of live fallback connections, for diagnostics only: when each was
// registered and of which kind, rendered as a table, a semicolon listing or a JSON array.

#include <chrono>
#include <iosfwd>
#include <map>
#include <mutex>

namespace Json {
class Value;
}

namespace telvo {

class FallbackConnection;

class FallbackConnectionCacheVisitorI {
public:
    virtual ~FallbackConnectionCacheVisitorI() = default;
    // False stops the walk.
    virtual bool visit(const FallbackConnection* connection) = 0;
};

class FallbackConnectionCache {
public:
    static FallbackConnectionCache& instance();

    // httpKind true is shown as "HTTP", false as "TCP".
    bool registerFallback(const FallbackConnection* connection, bool httpKind);
    void unregisterFallback(const FallbackConnection* connection);
    bool enumFallback(FallbackConnectionCacheVisitorI* visitor);
    std::ostream& dump(std::ostream& os);
    std::ostream& dumpCompact(std::ostream& os);
    Json::Value dumpAsJson();

private:
    struct Entry {
        bool httpKind;
        // Elapsed times are measured on the steady clock: a wall-clock step must not make them
        // jump or go negative.
        std::chrono::steady_clock::time_point registered;
    };
    std::mutex mutex_;
    std::map<const FallbackConnection*, Entry> entries_;
};

struct FallbackConnectionCachePrint {
    bool compact;
};

bool FallbackConnectionRegister(const FallbackConnection* connection, bool httpKind);
void FallbackConnectionUnregister(const FallbackConnection* connection);
bool FallbackConnectionsEnumerate(FallbackConnectionCacheVisitorI* visitor);
std::ostream& FallbackConnectionPrintStats(std::ostream& os, bool compact);
Json::Value FallbackConnectionCacheAsJson();
std::ostream& operator<<(std::ostream& os, const FallbackConnectionCachePrint& print);

}  // namespace telvo
