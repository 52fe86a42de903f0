#pragma once

// Encoding of payloads whose body is a fixed run of fields: the payload header, then each field
// written in turn. Nothing stays in the writer when any of it does not fit.

#include "comm/packet/payload.h"
#include "util/buffer.h"

namespace telvo {

template <class... F>
bool encodePayloadFields(const Payload& p, OBuffer& out, const F&... fields) {
    uint8_t* const begin = out.getPos();
    if (p.encodeHeader(out) && (out.write(fields) && ...)) return true;
    out.goBack(begin);
    return false;
}

}  // namespace telvo
