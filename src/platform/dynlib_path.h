#pragma once

// The full path of the library file, recorded by a load-time hook before any other code of
// the library runs.

#include <string>

extern "C" {
// Null until the hook ran, or when the loader knew no file for the library; never freed.
__attribute__((visibility("default"))) extern const char* dynlibPath__;
}

namespace telvo::dynlibpath {

// A copy of dynlibPath__; empty while it is null.
std::string getDynLibPath();

}  // namespace telvo::dynlibpath
