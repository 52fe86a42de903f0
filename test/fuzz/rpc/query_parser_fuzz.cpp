// The query string of a device URL, with or without a "json" document: any text must give
// request values or an error code with a message, and values that parse must encode or report
// that they do not fit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/client/impl/utelvo/parameter_instance.h"
#include "app/client/impl/utelvo/query_parser.h"
#include "fuzz/rpc/fuzz_models.h"
#include "util/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    telvo::QueryParser parser;
    int code = 0;
    std::string message;
    auto query = parser.parse(text, {}, telvo::fuzz::models().at("all"), code, message);
    if (!query) {
        if (code != 2000029 && code != 2000030 && code != 2000063) std::abort();
        return 0;
    }
    telvo::OBufferOwner out(telvo::kMaxDeviceMessageSize);
    query->request().encode(&out, code, message);
    query->toJSON();
    return 0;
}
