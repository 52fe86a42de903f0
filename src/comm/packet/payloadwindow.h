#pragma once

#include <vector>

#include "comm/packet/payload.h"
#include "util/buffer_pool.h"

namespace telvo {

// The stream protocol's window bytes, opaque to the packet layer.
class PayloadWindow : public Payload {
public:
    typedef std::ostream& (*printer_t)(std::ostream&, const uint8_t*, unsigned);

    PayloadWindow(const uint8_t* data, unsigned length);
    explicit PayloadWindow(const IBuffer& body);

    bool encode(OBuffer& out) override;
    bool getWindowInfo(const uint8_t*& data, unsigned& length) const override;
    void print(std::ostream& os) const override;

    // Replaces the process-wide printer of the window bytes (the stream protocol knows their
    // meaning); returns the previous one.
    static printer_t setPrinter(printer_t printer);
    static std::ostream& defaultPrinter(std::ostream& os, const uint8_t* data, unsigned length);

private:
    // Made for every stream packet: pooled.
    PooledBytes window_;
};

}  // namespace telvo
