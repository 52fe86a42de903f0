// A small shared library built from the library's own environment code: loaded by
// module_path_test.cpp with dlopen, it reports where it believes its module lies.

#include <string>

#include "base/configuration.h"
#include "platform/linux/environment_linux.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string answer;
}

PROBE_EXPORT const char* telvoProbeDynLibPath() {
    answer = telvo::LinuxEnvironment().getDynLibPath();
    return answer.c_str();
}

PROBE_EXPORT const char* telvoProbeModulePath() {
    telvo::LinuxEnvironment().getModulePath(answer);
    return answer.c_str();
}

PROBE_EXPORT const char* telvoProbeMapsDir(const char* fileName) {
    answer = telvo::LinuxEnvironment().getModulePathProcSelfMapsUnix(fileName);
    return answer.c_str();
}
