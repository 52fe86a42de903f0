// Log-setting items arrive from the configuration file and from the basestation's syslog settings.
#include <cstdint>
#include <string>

#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static telvo::LogSetting* saved = new telvo::LogSetting(false);
    std::string item(reinterpret_cast<const char*>(data), size);
    telvo::Log::enableString(item, __FILE__, __LINE__);
    telvo::Log::disableString(item, __FILE__, __LINE__);
    saved->restore();
    return 0;
}
