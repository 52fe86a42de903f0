#pragma once

// The Android environment: the device model as platform string and "Android" with the
// release as OS string, both from the system properties. Property access sits behind
// PropertySource so that the strings can be built from any source (the system's property
// service on a device, a map elsewhere).

#include <map>
#include <memory>
#include <string>

#include "base/environment_unix.h"

namespace telvo {

class PropertySource {
public:
    virtual ~PropertySource() = default;
    // The property's value; empty when it is unset.
    virtual std::string get(const std::string& name) const = 0;
};

// Properties held in a map: the source off the device, and for tests.
class MapPropertySource : public PropertySource {
public:
    MapPropertySource() = default;
    explicit MapPropertySource(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    std::string get(const std::string& name) const override;

private:
    std::map<std::string, std::string> values_;
};

// The system's property service on Android; an empty map elsewhere.
std::shared_ptr<const PropertySource> systemPropertySource();

// The value of `name` (at most 91 bytes, the system's limit), or `defaultValue` when it is
// unset or empty.
std::string getProperty(const PropertySource& source, const std::string& name, const std::string& defaultValue);
std::string getProperty(const std::string& name, const std::string& defaultValue);

class AndroidEnvironment : public UnixEnvironment {
public:
    AndroidEnvironment() : properties_(systemPropertySource()) {}
    explicit AndroidEnvironment(std::shared_ptr<const PropertySource> properties)
        : properties_(std::move(properties)) {}

    std::string getPlatformString() override;
    std::string getOsString() override;
    // Android records no library path: the memory map finds the module.
    std::string getDynLibPath() override { return std::string(); }

private:
    std::shared_ptr<const PropertySource> properties_;
};

}  // namespace telvo
