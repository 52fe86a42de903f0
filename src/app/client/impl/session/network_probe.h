#pragma once

// The reachability check behind the network probe of the C interface: whether a host answers on
// the probe service port within a time limit. Tests and embedding code may register a check of
// their own in place of the library's reachability probe.

#include <functional>
#include <string>

namespace telvo {

// Probes the host; true only when it answered within `limitMs` milliseconds.
typedef std::function<bool(const std::string& host, long limitMs)> ReachabilityCheck;

// Process-wide; empty restores the library's probe.
void setReachabilityCheck(ReachabilityCheck check);
// Runs the registered check, or the library's reachability probe when none is registered.
bool probeReachability(const std::string& host, long limitMs);

}  // namespace telvo
