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

// Set when exit has ended the environment; a plain flag, so it outlives every object.
bool destroyedAtExit = false;

// The process-wide object. Never freed at exit: a library thread that is not joined at exit
// (the topic notifier, say) may still use the pointer it was handed before.
std::unique_ptr<CommonEnvironment>& instanceSlot() {
    static auto* slot = new std::unique_ptr<CommonEnvironment>();
    return *slot;
}

// Ends the environment at exit like any function-level static: from then on callers are told
// there is none (null).
struct ExitMark {
    ~ExitMark() {
        std::lock_guard<std::mutex> lock(instanceMutex());
        destroyedAtExit = true;
    }
};

}  // namespace

CommonEnvironment* Environment::accessInstance(bool destroy) {
    static ExitMark exitMark;
    std::lock_guard<std::mutex> lock(instanceMutex());
    if (destroyedAtExit) {
        return nullptr;
    }
    std::unique_ptr<CommonEnvironment>& object = instanceSlot();
    if (destroy) {
        object.reset();
        return nullptr;
    }
    if (!object) {
        object = makePlatformEnvironment(buildPlatformKind());
        TLOG_INFO << "Environment initialized: " << object->getPlatformDisplayName();
    }
    return object.get();
}

bool Environment::userDataDir(std::string& out) {
    CommonEnvironment* environment = accessInstance(false);
    return environment != nullptr && environment->getTelvoUserDataDir(out, Configuration::instance->dataDir(false));
}

}  // namespace telvo
