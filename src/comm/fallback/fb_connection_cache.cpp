/*
 * Tracks connections by raw pointer in one mutex-guarded map and turns that map into text or JSON
 * on request. The free functions at the end forward to the single instance. An entry stores just
 * the kind and the registration time; names, states and counters are asked of the connection
 * itself while a dump runs. A connection therefore has to be unregistered before it is destroyed,
 * and the dumps keep the lock for their whole walk.
 */
#include "comm/fallback/fb_connection_cache.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <sstream>

#include <json/value.h>

#include "base/log.h"
#include "comm/fallback/fb_connection.h"

TELVO_LOG_MODULE(FALLBACK);

namespace telvo {

namespace {

// Rounds down to whole milliseconds: 2,500,700 ns becomes 2,500 microseconds and then 2 ms.
int64_t elapsedMs(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::microseconds>(now - then).count() / 1000;
}

// setw pads just the next insertion, so a value whose operator<< writes several pieces would have
// its first piece padded and the rest appended. Rendering to a string first makes the column width
// apply to the whole value.
template <typename T>
std::string asText(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

const char* kindName(bool httpKind) { return httpKind ? "HTTP" : "TCP"; }

}  // namespace

FallbackConnectionCache& FallbackConnectionCache::instance() {
    // Built on the first call, and once even if several threads make that call together.
    static FallbackConnectionCache cache;
    return cache;
}

bool FallbackConnectionCache::registerFallback(const FallbackConnection* connection, bool httpKind) {
    if (connection == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Registering the same pointer again replaces its entry, so the kind is updated and the
    // elapsed time restarts from zero.
    entries_[connection] = Entry{httpKind, std::chrono::steady_clock::now()};
    return true;
}

// Blocks while a dump or an enumeration holds the lock, so once this returns no walk can still
// reach the pointer. A pointer that was not registered is ignored.
void FallbackConnectionCache::unregisterFallback(const FallbackConnection* connection) {
    if (connection == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(connection);
}

// False means that the visitor ended the walk early; a null visitor or an empty map gives true.
// Connections come in pointer order, not in order of registration.
bool FallbackConnectionCache::enumFallback(FallbackConnectionCacheVisitorI* visitor) {
    if (visitor == nullptr) return true;
    // Held across the visits, which keeps each connection registered while it is being looked at.
    // A visitor must not register, unregister or dump from inside visit(): the mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_) {
        if (!visitor->visit(e.first)) return false;
    }
    return true;
}

std::ostream& FallbackConnectionCache::dump(std::ostream& os) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    os << "FALLBACK CONNECTIONS: " << entries_.size() << std::endl;
    std::size_t width = 10;
    // The first column fits the longest name but is never narrower than 10: names of 4 and 17
    // characters give 17. This needs a pass of its own, since the header is written before the
    // first row.
    for (const auto& e : entries_) width = std::max(width, e.first->name().size());
    const int w = static_cast<int>(width);
    os << std::left << std::setw(w) << "Host" << ' ' << std::setw(4) << "type" << ' ' << std::right << std::setw(10)
       << "#read" << ' ' << std::setw(14) << "bytes" << ' ' << std::setw(10) << "#write" << ' ' << std::setw(14)
       << "bytes" << ' ' << std::setw(14) << "ms" << ' ' << std::setw(6) << "state" << ' ' << std::left
       << std::setw(25) << "local" << ' ' << std::setw(25) << "remote" << ' ' << "stream tsi" << std::endl;
    for (const auto& e : entries_) {
        const FallbackConnection* c = e.first;
        const FallbackConnectionStats s = c->getConnectionStats();
        os << std::left << std::setw(w) << c->name() << ' ' << std::setw(4) << kindName(e.second.httpKind) << ' '
           << std::right << std::setw(10) << s.packetsRead << ' ' << std::setw(14) << s.bytesRead << ' '
           << std::setw(10) << s.packetsWritten << ' ' << std::setw(14) << s.bytesWritten << ' ' << std::setw(14)
           << elapsedMs(now, e.second.registered) << ' ' << std::setw(6) << c->stateString() << ' ' << std::left
           << std::setw(25) << asText(c->local()) << ' ' << std::setw(25) << asText(c->endpoint()) << ' '
           << c->tsi() << std::endl;
    }
    // std::left stays set on the caller's stream, unlike setw, so right alignment is put back
    // before returning.
    os << std::right;
    return os;
}

// Unpadded, so values go straight to the stream without asText. The order of the fields must match
// the header line above the rows.
std::ostream& FallbackConnectionCache::dumpCompact(std::ostream& os) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    os << "#FB;Host;type;#read;bytes;#write;bytes;ms;state;local;remote;stream tsi" << std::endl;
    for (const auto& e : entries_) {
        const FallbackConnection* c = e.first;
        const FallbackConnectionStats s = c->getConnectionStats();
        os << "FB;" << c->name() << ';' << kindName(e.second.httpKind) << ';' << s.packetsRead << ';'
           << s.bytesRead << ';' << s.packetsWritten << ';' << s.bytesWritten << ';'
           << elapsedMs(now, e.second.registered) << ';' << c->stateString() << ';' << c->local() << ';'
           << c->endpoint() << ';' << c->tsi() << std::endl;
    }
    return os;
}

Json::Value FallbackConnectionCache::dumpAsJson() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    Json::Value array(Json::arrayValue);
    for (const auto& e : entries_) {
        const FallbackConnection* c = e.first;
        const FallbackConnectionStats s = c->getConnectionStats();
        Json::Value row(Json::objectValue);
        row["name"] = c->name();
        row["type"] = kindName(e.second.httpKind);
        row["numread"] = s.packetsRead;
        row["readbytes"] = s.bytesRead;
        row["numwrite"] = s.packetsWritten;
        row["writebytes"] = s.bytesWritten;
        // Kept to 32 bits, so the value starts again from 0 after 4,294,967,296 ms, about 49.7
        // days; the text forms print the full 64-bit count.
        row["ms"] = static_cast<Json::UInt>(static_cast<uint32_t>(elapsedMs(now, e.second.registered)));
        row["state"] = c->stateString();
        row["local"] = asText(c->local());
        row["remote"] = asText(c->endpoint());
        row["tsi"] = asText(c->tsi());
        array.append(row);
    }
    return array;
}

bool FallbackConnectionRegister(const FallbackConnection* connection, bool httpKind) {
    return FallbackConnectionCache::instance().registerFallback(connection, httpKind);
}

void FallbackConnectionUnregister(const FallbackConnection* connection) {
    FallbackConnectionCache::instance().unregisterFallback(connection);
}

bool FallbackConnectionsEnumerate(FallbackConnectionCacheVisitorI* visitor) {
    return FallbackConnectionCache::instance().enumFallback(visitor);
}

std::ostream& FallbackConnectionPrintStats(std::ostream& os, bool compact) {
    return compact ? FallbackConnectionCache::instance().dumpCompact(os) : FallbackConnectionCache::instance().dump(os);
}

Json::Value FallbackConnectionCacheAsJson() { return FallbackConnectionCache::instance().dumpAsJson(); }

// Lets a dump be part of a stream expression: inserting FallbackConnectionCachePrint{true} writes
// the semicolon form, {false} the table.
std::ostream& operator<<(std::ostream& os, const FallbackConnectionCachePrint& print) {
    return FallbackConnectionPrintStats(os, print.compact);
}

}  // namespace telvo
