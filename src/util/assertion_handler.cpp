/*
 * Defines the functions that Boost's assertion macros call when its custom handler is enabled. The
 * first failure in the process is appended to a crash log in the user data directory, and then, as
 * configured, either stops the process or is thrown as AssertionFailedException.
 */
#include "util/assertion_handler.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"

TELVO_LOG_MODULE(LOG);

namespace {

// Shared by the whole process and not reset here. The exchange lets one of several threads failing
// together go on, and it stops recursion if reporting a failure fails an assertion itself.
std::atomic<bool> alreadyFailed{false};

std::string failureMessage(char const* expr, char const* function, char const* file, long line) {
    std::ostringstream s;
    // Null texts are replaced by empty ones, since streaming a null char pointer is undefined. The
    // hex mode stays in force until std::dec, which keeps the line number decimal.
    s << "Application thrd {" << std::hex
      << static_cast<unsigned long>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self())))
      << std::dec << "} aborted as assertion '" << (expr ? expr : "") << "' failed in " << (file ? file : "")
      << ", line " << line << " (" << (function ? function : "") << ")";
    return s.str();
}

}  // namespace

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
    if (alreadyFailed.exchange(true)) {
        return;
    }
    std::string dir;
    if (!telvo::Environment::userDataDir(dir)) {
        return;
    }
    const std::string stamp =
        boost::posix_time::to_iso_extended_string(boost::posix_time::microsec_clock::local_time());
    const std::string message = failureMessage(expr, function, file, line);
    {
        // The inner block closes the stream, and so writes the entry out, before the process may
        // be stopped below. Append mode keeps earlier entries.
        std::ofstream crashLog(dir + "/telvo-crash-log.txt", std::ios::app);
        crashLog << stamp << ": " << message << "\n";
    }
    // Before start-up read the file, its built-in value: reading the current one would stop the
    // process with a message about the configuration instead of this failure.
    if (telvo::Configuration::instance->exitOnBoostAssertFail(!telvo::Configuration::valid())) {
        TELVO_FATAL_STOP(message);
    }
    TLOG_ERROR << message;
    throw telvo::AssertionFailedException(message);
}

void assertion_failed_msg(char const* expr, char const* /*msg*/, char const* function, char const* file, long line) {
    // The assertion's own message is dropped, so the log shows just the expression and its place.
    assertion_failed(expr, function, file, line);
}

}  // namespace boost
