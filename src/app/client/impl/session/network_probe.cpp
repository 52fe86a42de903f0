/*
 * Answers whether a host is reachable within a time limit by running the registered check or else
 * a fresh probe, and reports a standard exception from either as unreachable.
 */
#include "app/client/impl/session/network_probe.h"

#include "app/client/impl/session/process_wide_function.h"
#include "app/common/connection/reachability_probe.h"
#include "base/log.h"

namespace telvo {

TELVO_LOG_MODULE(APP);

namespace {

ProcessWideFunction<ReachabilityCheck> registeredCheck;

}  // namespace

void setReachabilityCheck(ReachabilityCheck check) { registeredCheck.set(std::move(check)); }

bool probeReachability(const std::string& host, long limitMs) {
    // The copy taken here serves the whole call, even if another thread registers a different
    // check meanwhile.
    const ReachabilityCheck check = registeredCheck.get();
    try {
        if (check) return check(host, limitMs);
        std::shared_ptr<ReachabilityProbe> probe = ReachabilityProbe::create(host);
        probe->start();
        return probe->waitUntilDoneOrTimeout(limitMs);
    } catch (const std::exception& e) {
        TLOG_ERROR << "Probing reachability of " << host << " failed: " << e.what();
        return false;
    }
}

}  // namespace telvo
