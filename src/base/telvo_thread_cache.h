#pragma once

// Process-wide registry of named threads, for diagnostics. It exists only after
// TelvoThreadCache_RegisterMainThread; without it every function here does nothing.

#include <ostream>
#include <string>

namespace Json {
class Value;
}
namespace boost {
class thread;
}

namespace telvo {

class TelvoThreadGroup;

enum ThreadInfoType { MAIN = 0, BASIC = 1, TELVO = 2 };

enum ThreadInfoState {
    TIS_CREATED = 0,
    TIS_RUNNING = 1,
    TIS_DETACHED = 2,
    TIS_STOPPED = 3,
    TIS_CRASHING = 4,
    TIS_NATIVE = 5,
    TIS_DANGLING = 6,
    TIS_WASTE = 7
};

const char* TisName(int state);
const char* TitName(int type);

int TelvoThreadCache_RegisterMainThread(const std::string& name);
void TelvoThreadCache_UnregisterMainThread();
int TelvoThreadCache_PreregisterThreadName(const std::string& name, bool telvoThread);
int TelvoThreadCache_PostregisterThread(boost::thread* thread, const std::string& name, bool telvoThread);
int TelvoThreadCache_RegisterCurrentThread(const std::string& name);
void TelvoThreadCache_UnregisterCurrentThread();
void TelvoThreadCache_UnregisterThread(boost::thread* thread);
int TelvoThreadCache_UnregisterThreadName(const std::string& name);
unsigned TelvoThreadCache_CountThreads();
int TelvoThreadCache_FindThreadId(boost::thread* thread);
int TelvoThreadCache_FindCurrentThreadId();
std::ostream& TelvoThreadCache_PrintCache(std::ostream& out);
std::ostream& TelvoThreadCache_PrintGroup(std::ostream& out, const TelvoThreadGroup& group);
Json::Value TelvoThreadCache_DumpCacheAsJson();

// Tag for writing the registry into a log line.
struct TelvoThreadCachePrint {};
std::ostream& operator<<(std::ostream& out, const TelvoThreadCachePrint&);

// Exit reporter: reports threads still registered as leaks and ends the registry.
class InitTelvoThreadCache {
public:
    InitTelvoThreadCache() = default;
    ~InitTelvoThreadCache();
};

// Registers the calling thread under a name for the lifetime of the object (thread bodies).
class TelvoThreadRegistration {
public:
    explicit TelvoThreadRegistration(const std::string& name) { TelvoThreadCache_RegisterCurrentThread(name); }
    ~TelvoThreadRegistration() { TelvoThreadCache_UnregisterCurrentThread(); }
    TelvoThreadRegistration(const TelvoThreadRegistration&) = delete;
    TelvoThreadRegistration& operator=(const TelvoThreadRegistration&) = delete;
};

}  // namespace telvo
