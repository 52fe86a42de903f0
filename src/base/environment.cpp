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

CommonEnvironment* Environment::accessInstance(bool destroy) {
    static std::mutex mutex;
    static std::unique_ptr<CommonEnvironment> instance;
    std::lock_guard<std::mutex> lock(mutex);
    if (destroy) {
        instance.reset();
        return nullptr;
    }
    if (!instance) {
        instance = makePlatformEnvironment(buildPlatformKind());
        TLOG_INFO << "Environment initialized: " << instance->getPlatformDisplayName();
    }
    return instance.get();
}

}  // namespace telvo
