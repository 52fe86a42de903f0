#pragma once

// The process-wide configuration: 164 typed keys (config_keys.def), each read through an
// accessor of the same name:
//
//   int workers = telvo::Configuration::instance->clientPeerWorkers(false);
//
// Passing true yields the built-in default. Until start-up has read the configuration file,
// reading the current value of a key that the file may set stops the process: that is a
// start-up ordering bug, not a run-time condition.
//
// Every source file that includes this header holds a ConfigurationInit guard, so the store
// exists before any of that file's own static objects can read it.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace telvo {

class ConfigurationImpl;

enum ConfigKey : int {
#define TELVO_CONFIG_KEY(INDEX, NAME, CLASS, DEFAULT, FROM_FILE) ck_##NAME = INDEX,
#include "base/config_keys.def"
#undef TELVO_CONFIG_KEY
    ck_count
};

// What an accessor returns for each item class.
namespace config_result {
typedef bool ConfigBool;
typedef unsigned char ConfigByte;
typedef unsigned short ConfigWord;
typedef std::size_t ConfigSize;
typedef int ConfigInt;
typedef std::string ConfigString;
typedef std::string ConfigUrlStr;
typedef std::vector<int> ConfigListInt;
}  // namespace config_result

class Configuration {
public:
    Configuration();
    ~Configuration();
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

#define TELVO_CONFIG_KEY(INDEX, NAME, CLASS, DEFAULT, FROM_FILE) \
    config_result::CLASS NAME(bool getDefault) const;
#include "base/config_keys.def"
#undef TELVO_CONFIG_KEY

    // True once start-up has set the configuration file's path (whether or not it existed).
    static bool valid();
    // The result of the last reading of the file.
    static bool readFromFile();
    // Deletes the store; only ConfigurationCleaner calls it.
    static void forceDelete();

    // The product's data-directory name "Telvo" (the argument is ignored).
    const std::string& dataDir(bool getDefault) const;
    std::string defaultConfigFileName() const;
    // The current URL scheme followed by "://".
    std::string protocolPrefix() const;

    // The run-time changes. Each refuses a text holding a control character (a line break
    // would reach the configuration file as lines of its own): false, an error line, and
    // nothing changed.
    bool forceUrlScheme(std::string scheme);
    bool forceInstallHtmlDd(const std::string& policy);
    bool setUrlPortalHostname(const std::string& hostName);
    bool setUrlPortalDomain(const std::string& domain);

    // The configuration file (configuration_file.cpp).
    //
    // Reads `directory`/`fileName` ("telvo_config.ini" when empty), applies it and writes it
    // back when its text changed. False when an existing file could not be read: it is then
    // left untouched and the built-in defaults stay.
    bool readConfigFile(const std::string& directory, bool force, const std::string& fileName);
    bool readDefaultConfigFile();
    bool writeConfigFile();
    bool updateItem(int lineNumber, const std::string& line);
    void updateItems(const std::vector<std::string>& lines);
    // The full path of the configuration file; empty before the first reading.
    std::string configFile() const;

    // The item table, for the store's own code and its tests.
    ConfigurationImpl& impl() const { return *impl_; }

    static Configuration* instance;

private:
    std::unique_ptr<ConfigurationImpl> impl_;
    std::string configFile_;
    bool readFromFile_;
};

// Creates the store on the first construction; never deletes it.
class ConfigurationInit {
public:
    ConfigurationInit();
    ~ConfigurationInit();
    ConfigurationInit(const ConfigurationInit&) = delete;
    ConfigurationInit& operator=(const ConfigurationInit&) = delete;

private:
    static int count_;
};

// Deletes the store when destroyed; the library itself holds none.
class ConfigurationCleaner {
public:
    ConfigurationCleaner() = default;
    ~ConfigurationCleaner();
};

}  // namespace telvo

// One guard per source file that includes this header, constructed before the file's own
// static objects.
static ::telvo::ConfigurationInit telvoConfigurationInit_;
