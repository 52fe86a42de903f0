#pragma once

// The environment of the Unix family (Linux, macOS, Android): the user data directory under
// the home directory, the module directory and private files. The platform classes add the
// platform and OS strings and the library path recorded at load time.

#include <string>

#include "base/environment.h"

namespace telvo {

class UnixEnvironment : public CommonEnvironment {
public:
    bool getTelvoUserDataDir(std::string& out, const std::string& name) override;
    // Computed once per process; true even when it stays empty.
    bool getModulePath(std::string& out) override;
    bool makeFilePrivate(const std::string& path) override;

    // The library file's full path as recorded at load time; empty when unknown.
    virtual std::string getDynLibPath() = 0;
    virtual std::string findModulePath();

    // The directory of a file mapped into this process: `fileName` exactly, or any library
    // whose name holds "telvo" when `fileName` is empty. Empty when nothing matches.
    std::string getModulePathProcSelfMapsUnix(const std::string& fileName);
    // The same search over the text of a memory map.
    static std::string moduleDirFromMaps(std::istream& maps, const std::string& fileName);
    // The directory of the running executable; empty when it cannot be read.
    static std::string executableDir();
    // The home directory: $HOME, else the user's entry in the password database.
    static bool homeDirectory(std::string& out);
};

}  // namespace telvo
