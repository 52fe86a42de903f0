#pragma once

// The reachability check behind the network probe of the C interface: whether a host answers on
// the probe service port within a time limit. The probe itself lives with the connection
// machinery and is registered here when the library starts.

#include <functional>
#include <string>

namespace telvo {

// Probes the host; true only when it answered within `limitMs` milliseconds.
typedef std::function<bool(const std::string& host, long limitMs)> ReachabilityCheck;

// Process-wide; set once when the library starts (and by tests).
void setReachabilityCheck(ReachabilityCheck check);
// Runs the registered check. Without one nothing can be reached: false, with an error line.
bool probeReachability(const std::string& host, long limitMs);

}  // namespace telvo
