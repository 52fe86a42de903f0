/*
 * Forwards the library path query to the value recorded at load time.
 */
#include "platform/macos/environment_macos.h"

#include "base/configuration.h"
#include "platform/dynlib_path.h"

namespace telvo {

std::string MacEnvironment::getDynLibPath() { return dynlibpath::getDynLibPath(); }

}  // namespace telvo
