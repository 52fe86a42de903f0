#pragma once

// Where the library keeps its files and what it runs on: the user data directory, the static
// resource directory, the module directory, the page language and the platform's name.
//
//   std::string dir;
//   if (!telvo::Environment::accessInstance(false)->getTelvoUserDataDir(dir, config->dataDir(false))) ...
//
// Nothing here ends the process: a directory that can be neither found nor created (also
// one the application set) makes the lookup answer false, and callers report it.

#include <memory>
#include <mutex>
#include <string>

namespace telvo {

class CommonEnvironment {
public:
    CommonEnvironment() = default;
    virtual ~CommonEnvironment();
    CommonEnvironment(const CommonEnvironment&) = delete;
    CommonEnvironment& operator=(const CommonEnvironment&) = delete;

    // The user data directory for the data-directory name, created when missing.
    virtual bool getTelvoUserDataDir(std::string& out, const std::string& name) = 0;
    // The first resource directory candidate that holds `testEntry`.
    virtual bool getResourceDir(std::string& out, const std::string& testEntry);
    // The platform string, a blank when it is not empty, then the OS string.
    virtual std::string getPlatformDisplayName();
    virtual bool getModulePath(std::string& out) = 0;
    virtual std::string getOsString() = 0;
    virtual std::string getPlatformString() = 0;
    virtual bool makeFilePrivate(const std::string& path) = 0;
    // The user's language file, else the language set by the application, else "en".
    virtual std::string getLanguageSetting();

    void setTelvoUserDataDir(const std::string& dir);
    void setStaticResourceDir(const std::string& dir);
    // Only a language tag (letters, digits, '-', '_'; 1 to 35 characters) is kept: the word
    // ends up in paths and URLs. Anything else clears the setting, so pages fall back to "en".
    void setSystemLanguage(const std::string& language);
    void forceSystemLanguage(const std::string& language);
    void setUserAgent(const std::string& text);
    std::string getUserAgent() const;

    std::string pwd() const;
    // True when `dir` is a directory or was created with its parents; reasons go to stderr.
    bool ensureDirExists(const std::string& dir);

    enum class Overrule { notSet, applied, invalid };
    // A directory set by the application: `out` becomes it, and it is created when missing;
    // one that can be neither found nor created is logged and answers `invalid`.
    Overrule overrule(const std::string& setting, std::string& out);

    bool findFile(std::string& out, const std::string& dir, const std::string& name);
    bool findUserOrDeviceFile(std::string& out, const std::string& name);
    bool readUserLanguagePref(std::string& out);
    bool getTemplateDirectory(std::string& out);
    bool getImageDirectory(std::string& out);

    static bool isLanguageTag(const std::string& word);

protected:
    std::string userDataDirSetting() const;
    // True when the application set the directory (`setting` not empty); `usable` then says
    // whether it could be used, and only a usable one is written to `out`.
    bool settingDecides(const std::string& setting, std::string& out, bool& usable);

private:
    bool moduleRelativeDir(std::string& out, const std::string& relative);

    mutable std::mutex mutex_;  // guards the settings below against concurrent setters
    std::string userDataDir_;
    std::string systemLanguage_;
    std::string staticResourceDir_;
    bool systemLanguageForced_ = false;
    std::string userAgent_;
};

// The platform environments this library knows; the build picks one for accessInstance.
enum class PlatformKind { Linux, Mac, Android };
PlatformKind buildPlatformKind();
std::unique_ptr<CommonEnvironment> makePlatformEnvironment(PlatformKind kind);

class Environment {
public:
    // With false: the process-wide environment of the build's platform, created on first
    // use. With true: deletes it and returns null. Once process exit has destroyed it, both
    // answer null: callers that may run at exit check for it.
    static CommonEnvironment* accessInstance(bool destroy);
    // The user data directory (getTelvoUserDataDir with the configuration's data-directory
    // name); false when it cannot be resolved or there is no environment any more.
    static bool userDataDir(std::string& out);
};

}  // namespace telvo
