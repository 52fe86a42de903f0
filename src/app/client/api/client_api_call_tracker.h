#pragma once

namespace telvo {

// Traces one call of the C interface: "Entering <name>" when made, "Exiting <name>" when
// destroyed, at trace level in module API. The name must outlive the tracker (a literal).
class ClientApiCallTracker {
public:
    explicit ClientApiCallTracker(const char* name);
    ~ClientApiCallTracker();
    ClientApiCallTracker(const ClientApiCallTracker&) = delete;
    ClientApiCallTracker& operator=(const ClientApiCallTracker&) = delete;

private:
    const char* name_;
};

}  // namespace telvo
