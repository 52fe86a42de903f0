// Device answers are outside input: any bytes must decode or fail cleanly, counts must never
// allocate more than the bytes can hold, and what decodes must render and encode back unchanged.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include <json/json.h>

#include "app/client/impl/utelvo/parameter_instance.h"
#include "fuzz/rpc/fuzz_models.h"
#include "util/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& models = telvo::fuzz::models();
    // The first byte picks the model; the rest is the answer (at most one device message).
    const auto& model = (data[0] & 1) != 0 ? models.at("exact") : models.at("all");
    const unsigned length = static_cast<unsigned>(std::min<size_t>(size - 1, telvo::kMaxDeviceMessageSize));
    telvo::QueryInstance query(model);
    telvo::IBuffer in(data + 1, length);
    if (!query.response().decode(&in)) return 0;
    if (query.response().values().size() != model->response().parameters().size()) std::abort();
    query.toJSON();
    for (const auto& value : query.response().values()) value->toString();

    // Without reals (which travel as integers and do not round-trip) the encoding gives back the
    // bytes that were read.
    if (model->name() == "exact") {
        telvo::OBufferOwner out(telvo::kMaxDeviceMessageSize);
        int code = 0;
        std::string message;
        if (!query.response().encode(&out, code, message)) std::abort();
        if (out.used() != in.used() || std::memcmp(out.start(), data + 1, in.used()) != 0) std::abort();
    }
    return 0;
}
