#pragma once

// Tells whether a host can be reached at all: resolves it, opens a TCP connection on the probe
// service port (configuration key probeServicePort) and waits for the first bytes. Runs on the
// shared io service while the caller does something else; the caller then asks, within a time
// limit of its own, whether it succeeded.

#include <memory>
#include <string>

namespace telvo {

class ReachabilityProbeImpl;

class ReachabilityProbe {
public:
    static std::shared_ptr<ReachabilityProbe> create(const std::string& host);
    // False for a host that names nothing to probe: empty, or under the reserved ".invalid"
    // domain that the built-in deployment values use. A probe of such a host fails at start
    // without sending anything.
    static bool isProbeable(const std::string& host);
    ~ReachabilityProbe();  // cancels
    ReachabilityProbe(const ReachabilityProbe&) = delete;
    ReachabilityProbe& operator=(const ReachabilityProbe&) = delete;

    // Starts the probe and returns at once. With disableReachabilityProbe set it succeeds at once.
    void start();
    // Blocks until the probe is done or cancelled, or until `limitMs` counted from start() have
    // passed; returns succeeded() at that moment.
    bool waitUntilDoneOrTimeout(long limitMs);
    bool succeeded() const;
    bool done() const;
    // Ends the probe: done, not succeeded.
    void cancel();

private:
    explicit ReachabilityProbe(const std::string& host);
    std::shared_ptr<ReachabilityProbeImpl> impl_;
};

}  // namespace telvo
