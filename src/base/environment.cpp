#include "base/environment.h"

#include "base/configuration.h"
#include "base/environment_android.h"
#include "base/log.h"
#include "platform/linux/environment_linux.h"
#include "platform/macos/environment_macos.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

PlatformKind buildPlatformKind() {
#if defined(__ANDROID__)
    return PlatformKind::Android;
#elif defined(__APPLE__)
    return PlatformKind::Mac;
#else
    return PlatformKind::Linux;
#endif
}

std::unique_ptr<CommonEnvironment> makePlatformEnvironment(PlatformKind kind) {
    switch (kind) {
        case PlatformKind::Android:
            return std::make_unique<AndroidEnvironment>();
        case PlatformKind::Mac:
            return std::make_unique<MacEnvironment>();
        case PlatformKind::Linux:
            break;
    }
    return std::make_unique<LinuxEnvironment>();
}

namespace {

// Never destroyed: code running at process exit (an application's global destructors) may
// still ask for the environment.
std::mutex& instanceMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

// Set when exit has destroyed the environment; a plain flag, so it outlives every object.
bool destroyedAtExit = false;

// The owner of the process-wide object. It is destroyed at exit like any function-level
// static; from then on there is no environment, and callers are told so (null) instead of
// being handed a deleted object.
struct InstanceHolder {
    std::unique_ptr<CommonEnvironment> object;
    ~InstanceHolder() {
        std::unique_ptr<CommonEnvironment> last;
        {
            std::lock_guard<std::mutex> lock(instanceMutex());
            last.swap(object);
            destroyedAtExit = true;
        }
    }
};

}  // namespace

CommonEnvironment* Environment::accessInstance(bool destroy) {
    static InstanceHolder holder;
    std::lock_guard<std::mutex> lock(instanceMutex());
    if (destroyedAtExit) {
        return nullptr;
    }
    if (destroy) {
        holder.object.reset();
        return nullptr;
    }
    if (!holder.object) {
        holder.object = makePlatformEnvironment(buildPlatformKind());
        TLOG_INFO << "Environment initialized: " << holder.object->getPlatformDisplayName();
    }
    return holder.object.get();
}

bool Environment::userDataDir(std::string& out) {
    CommonEnvironment* environment = accessInstance(false);
    return environment != nullptr && environment->getTelvoUserDataDir(out, Configuration::instance->dataDir(false));
}

}  // namespace telvo
