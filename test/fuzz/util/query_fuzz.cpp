// Query strings come with page and RPC requests; values are percent-decoded.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/http_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    HttpUtils::ParameterMap params;
    if (HttpUtils::parseQueryString(text, params, true) == text.empty()) std::abort();

    // Whatever is encoded decodes back to the same bytes.
    std::string decoded;
    if (!HttpUtils::urldecode(HttpUtils::urlencode(text), decoded) || decoded != text) std::abort();
    HttpUtils::urldecode(text, decoded);
    return 0;
}
