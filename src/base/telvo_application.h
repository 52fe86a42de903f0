#pragma once

// Prepares the runtime once the user data directory is known: clears version-dependent caches
// after an upgrade, seeds and reads the configuration file, installs the syslog and file outputs.

#include <memory>
#include <mutex>
#include <string>

#include "base/singleton.h"

namespace telvo {

class LogOutput;
class Version;

class TelvoApplication : public Singleton<TelvoApplication> {
public:
    TelvoApplication() = default;
    ~TelvoApplication() override;

    // True when home directory, configuration and logging were all set up. `urlScheme` (may be
    // null) replaces the configured scheme whatever the result.
    bool initClient(const char* urlScheme, const std::string& logName, bool backupConfig,
                    const std::string& configFileName);

    bool initHomeDir(bool backupConfig, const std::string& configName);
    bool cleanupHomeDir(bool backupConfig, const std::string& configName);
    bool initConfig(const std::string& configName);
    bool readConfig(const std::string& dir, const std::string& fileName);
    bool initLog(const std::string& logName);
    bool readVersion(Version& version);
    void writeVersion();

private:
    bool userDataDir(std::string& out);

    std::mutex mutex_;
    std::shared_ptr<LogOutput> fileOutput_;
};

}  // namespace telvo
