#pragma once

#include <memory>
#include <string>

#include "comm/packet/payload.h"

namespace telvo {

// Which program sent the packet and in which version. The text after the patch number travels
// as it is: a received one is kept byte for byte (sent on unchanged, printed escaped), and its
// "-" prerelease and "+" build parts go into the version without dropping any character.
class PayloadVersion : public Payload {
public:
    explicit PayloadVersion(const ProgramVersion& version);
    explicit PayloadVersion(const IBuffer& body);
    ~PayloadVersion() override;

    bool encode(OBuffer& out) override;
    bool getVersion(ProgramVersion& version) const override;
    void print(std::ostream& os) const override;
    // The text after the patch number as it travels.
    const std::string& tail() const { return tail_; }

private:
    std::unique_ptr<ProgramVersion> version_;
    std::string tail_;
};

}  // namespace telvo
