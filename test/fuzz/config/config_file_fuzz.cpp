// The configuration file comes from the user's disk: any bytes must be read, applied and
// written back without a crash.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/configuration.h"
#include "base/configuration_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static telvo::Configuration& config = [] () -> telvo::Configuration& {
        char dir[] = "/tmp/telvo-config-fuzz-XXXXXX";
        telvo::Configuration& c = *telvo::Configuration::instance;
        if (mkdtemp(dir) != nullptr) {
            c.readConfigFile(dir, true, "");  // makes the keys readable; the file is not needed
            std::filesystem::remove_all(dir);
        }
        return c;
    }();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::lock_guard<std::recursive_mutex> lock(config.impl().mutex_);
    config.impl().updateFrom(in);
    std::ostringstream out;
    config.impl().updateTo(out);
    return 0;
}
