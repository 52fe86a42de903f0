#pragma once

#include <memory>

#include "comm/packet/payload.h"

namespace telvo {

// Which program sent the packet and in which version.
class PayloadVersion : public Payload {
public:
    explicit PayloadVersion(const ProgramVersion& version);
    explicit PayloadVersion(const IBuffer& body);
    ~PayloadVersion() override;

    bool encode(OBuffer& out) override;
    bool getVersion(ProgramVersion& version) const override;
    void print(std::ostream& os) const override;

private:
    std::unique_ptr<ProgramVersion> version_;
};

}  // namespace telvo
