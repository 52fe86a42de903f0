#pragma once

#include <cstdint>

// Progress sink of the firmware update: the TFTP client, the updater and the update service report
// to each other through it. -1 in progress or total means "no value".
class IProgressReporter {
public:
    virtual ~IProgressReporter() = default;
    virtual void reportProgress(int32_t state, int32_t progress, int32_t total) = 0;
};
