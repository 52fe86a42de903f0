/*
 * Builds the Android platform and OS strings from system properties read through an
 * interchangeable PropertySource. AndroidEnvironment's getters go through getProperty, which
 * applies the default and the length limit, so the limit holds for a map as well as for the
 * device's property service.
 */
#include "base/environment_android.h"

#ifdef __ANDROID__
#include <sys/system_properties.h>
#endif

#include "base/configuration.h"
#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

constexpr size_t kPropertyValueMax = 92;  // the system's buffer size, terminating NUL included

#ifdef __ANDROID__
class SystemPropertySource : public PropertySource {
public:
    std::string get(const std::string& name) const override {
        char value[kPropertyValueMax] = {};
        const int length = __system_property_get(name.c_str(), value);
        return length > 0 ? std::string(value, static_cast<size_t>(length)) : std::string();
    }
};
#endif

}  // namespace

std::string MapPropertySource::get(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
}

std::shared_ptr<const PropertySource> systemPropertySource() {
#ifdef __ANDROID__
    // Built once, on the first call, and shared by later callers; initialisation of a
    // function-level static is thread-safe.
    static const std::shared_ptr<const PropertySource> source = std::make_shared<SystemPropertySource>();
#else
    static const std::shared_ptr<const PropertySource> source = std::make_shared<MapPropertySource>();
#endif
    return source;
}

std::string getProperty(const PropertySource& source, const std::string& name, const std::string& defaultValue) {
    std::string value = source.get(name);
    if (value.empty()) {
        return defaultValue;
    }
    // A map can hold longer values than the device's service, so a 120-byte value is cut to its
    // first 91 bytes here.
    if (value.size() > kPropertyValueMax - 1) {
        value.resize(kPropertyValueMax - 1);
    }
    return value;
}

std::string getProperty(const std::string& name, const std::string& defaultValue) {
    return getProperty(*systemPropertySource(), name, defaultValue);
}

std::string AndroidEnvironment::getPlatformString() { return getProperty(*properties_, "ro.product.model", ""); }

std::string AndroidEnvironment::getOsString() {
    const std::string release = getProperty(*properties_, "ro.build.version.rel", "");
    // A release of "14" gives "Android 14"; an unset one gives "Android" with no trailing blank.
    return release.empty() ? "Android" : "Android " + release;
}

}  // namespace telvo
