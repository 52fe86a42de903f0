#pragma once

// A payload whose body is a list of key/value byte strings; the code is chosen at construction.
// BASESTATION_AUTH is the one kind the system uses. Its contents are credentials: the printed
// form shows nothing of them.

#include <map>
#include <string>

#include "comm/packet/payload.h"

namespace telvo {

class PayloadKeyValue : public Payload {
public:
    typedef std::multimap<std::string, std::string> map_t;

    // A key or value longer than 65535 bytes, or pairs that would take the payload past 65535
    // bytes, leave the payload unsendable (CREATED).
    PayloadKeyValue(type_t type, const map_t& pairs);
    PayloadKeyValue(type_t type, const IBuffer& body);

    const map_t& pairs() const { return pairs_; }

    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override;

private:
    map_t pairs_;
};

class PayloadBasestationAuth : public PayloadKeyValue {
public:
    explicit PayloadBasestationAuth(const map_t& pairs) : PayloadKeyValue(BASESTATION_AUTH, pairs) {}
    explicit PayloadBasestationAuth(const IBuffer& body) : PayloadKeyValue(BASESTATION_AUTH, body) {}
};

}  // namespace telvo
