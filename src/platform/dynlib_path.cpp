#include "platform/dynlib_path.h"

#include <dlfcn.h>

#include <cstring>

#include "base/configuration.h"

extern "C" {
__attribute__((visibility("default"))) const char* dynlibPath__ = nullptr;
}

namespace {

// Runs when the loader maps the library (or, in a static link, when the program starts).
__attribute__((constructor)) void on_load() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&on_load), &info) != 0 && info.dli_fname != nullptr) {
        dynlibPath__ = strdup(info.dli_fname);
    }
}

}  // namespace

namespace telvo::dynlibpath {

std::string getDynLibPath() { return dynlibPath__ == nullptr ? std::string() : std::string(dynlibPath__); }

}  // namespace telvo::dynlibpath
