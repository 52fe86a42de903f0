// Query definition files come from downloaded device-driver bundles and from the application: any
// text must parse or be refused with an error, never crash or recurse without bound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/json.h>

#include "app/client/impl/utelvo/parameter_instance.h"
#include "app/client/impl/utelvo/query_model_factory.h"
#include "util/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    telvo::FormattedErrorHandler handler;
    int code = 0;
    auto map = telvo::QueryModelFactory(&handler, text).findAll(code);
    if (!map) {
        if (code != 2000023) std::abort();
        return 0;
    }
    // Every model parsed must serve as a schema: decode the input's own bytes as an answer and
    // render whatever was decoded.
    for (const auto& [name, model] : *map) {
        if (model->name() != name || model->request().queryId() != model->id()) std::abort();
        telvo::QueryInstance query(model);
        telvo::IBuffer in(data, static_cast<unsigned>(size < telvo::kMaxDeviceMessageSize ? size : telvo::kMaxDeviceMessageSize));
        query.response().decode(&in);
        query.toJSON();
    }
    return 0;
}
