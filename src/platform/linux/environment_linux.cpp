/*
 * Supplies the Linux values of the environment: the OS string comes from uname at each call, the
 * library path from the load-time record.
 */
#include "platform/linux/environment_linux.h"

#include <sys/utsname.h>

#include "base/configuration.h"
#include "platform/dynlib_path.h"

namespace telvo {

std::string LinuxEnvironment::getOsString() {
    struct utsname name;
    if (uname(&name) != 0) {
        return std::string();
    }
    // For example "Linux 5.15.0"; a failed uname yields an empty string instead.
    return std::string(name.sysname) + " " + name.release;
}

std::string LinuxEnvironment::getDynLibPath() { return dynlibpath::getDynLibPath(); }

}  // namespace telvo
