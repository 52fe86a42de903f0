/*
 * Builds a rotating file output, installs it active in the log back end and applies the unbuffered
 * setting. The default-home variant looks up the directory and goes through create to createEx,
 * which does the work. Without a directory nothing is installed.
 */
#include <boost/filesystem.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/log_output.h"

namespace telvo {

TELVO_LOG_MODULE(LOG);

namespace bfs = boost::filesystem;

// The product is computed in 64 bits, so a large limit keeps its value: 3000000 becomes
// 3000000000.
LogOutputFile::LogOutputFile(const std::string& name, const std::string& path)
    : LogOutputFile(name, path, static_cast<int64_t>(Configuration::instance->logfileMaxSize(false)) * 1000,
                    static_cast<int>(Configuration::instance->logfileMaxCount(false))) {}

bool LogOutputFile::createEx(const std::string& dir, const std::string& logName, std::shared_ptr<LogOutput>* out) {
    // *out is left untouched here, so true does not promise an output.
    if (Configuration::instance->disableDiscUsage(false)) return true;
    // Encoding comes first: "a:b" becomes dir/logs/a%3Ab.txt, and the stem a%3Ab names the output.
    bfs::path p(encodeFilenamePart(logName));
    if (!p.has_root_directory()) p = bfs::path(dir) / "logs" / (p.string() + ".txt");
    CommonEnvironment* env = Environment::accessInstance(false);
    if (env == nullptr || !env->ensureDirExists(p.parent_path().string())) return false;
    auto output = std::make_shared<LogOutputFile>(p.stem().string(), p.string());
    if (out != nullptr) *out = output;
    TELVO_LOG_HANDLE_NAME.install(output, true, __FILE__, __LINE__);
    if (Configuration::instance->logUnbuffered(false)) TELVO_LOG_HANDLE_NAME.useUnbufferedLog();
    return true;
}

bool LogOutputFile::create(const std::string& dir, const std::string& logName) {
    return createEx(dir, logName, nullptr);
}

bool LogOutputFile::createUsingDefaultHomeDir(const std::string& logName) {
    CommonEnvironment* env = Environment::accessInstance(false);
    std::string dir;
    if (env == nullptr || !env->getTelvoUserDataDir(dir, Configuration::instance->dataDir(false))) return false;
    return create(dir, logName);
}

}  // namespace telvo
