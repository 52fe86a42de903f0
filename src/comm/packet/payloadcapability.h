#pragma once

#include "comm/packet/payload.h"
#include "comm/packet/peercapability.h"

namespace telvo {

class PayloadCapability : public Payload {
public:
    PayloadCapability();
    explicit PayloadCapability(const IBuffer& body);

    // Refused (false, payload unchanged) when the codes would not fit the 16-bit length field.
    bool setCapability(const PeerCapability& capability);
    bool getCapabilities(PeerCapability& capability) const override;
    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

private:
    static unsigned lengthFor(std::size_t codes) {
        return codes == 0 ? 13 : 15 + 2 * static_cast<unsigned>(codes);
    }

    PeerCapability capability_;
};

}  // namespace telvo
