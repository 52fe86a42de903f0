#pragma once

// The store's item table and lock. Only the configuration's own code and its tests include
// this header; everyone else reads keys through the accessors of configuration.h.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/config_values.h"
#include "base/configuration.h"

namespace telvo {

class ConfigurationImpl {
public:
    ConfigurationImpl();
    ~ConfigurationImpl();
    ConfigurationImpl(const ConfigurationImpl&) = delete;
    ConfigurationImpl& operator=(const ConfigurationImpl&) = delete;

    bool forceTelvoUrlScheme(const std::string& scheme);
    bool forceInstallHtmlDd(const std::string& policy);
    bool setUrlPortalHostname(const std::string& hostName);
    bool setUrlPortalDomain(const std::string& domain);
    // urlPortalHost = urlPortalHostName "." urlPortalDomain; callers hold the lock.
    void setHosts(bool getDefault);

    // The configuration file (configuration_file.cpp); callers hold the lock.
    bool updateFrom(std::istream& in);
    bool updateFromLine(int lineNumber, const std::string& line);
    bool updateTo(std::ostream& out);
    void setCheckedVersion(int index, const char* keyName, unsigned value);
    void showActualValues() {}

    ConfigItem& item(int index) const { return *items_[static_cast<size_t>(index)]; }
    template <class Item>
    const Item& typed(int index) const {
        return static_cast<const Item&>(*items_[static_cast<size_t>(index)]);
    }
    // The index of a key name, or -1.
    static int findKey(const std::string& name);

    static const char* const keyName_[ck_count + 1];

    mutable std::recursive_mutex mutex_;

private:
    // Sets one item from a text at run time; false (logged, nothing changed) when refused.
    bool setAtRunTime(int index, const std::string& text);

    std::array<std::unique_ptr<ConfigItem>, ck_count> items_;
    std::string versionComment_;
    // Lines of the file last read that were refused (no known key, a key the file may not set,
    // a value that does not parse), as they were: the rewrite keeps them, since a mistyped key or
    // a damaged value may hold what the user still needs (even the secret).
    std::vector<std::string> unrecognised_;
};

}  // namespace telvo
