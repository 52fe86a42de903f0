// URLs arrive from the application (device names, page requests) and from downloaded pages.
// The first byte picks the split options; the rest is the URL.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/http_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int flags = data[0] & 0x1F;
    const std::string url(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string marker = "\x01untouched";
    std::string scheme = marker, host = marker, path = marker, query = marker, fragment = marker;
    uint16_t port = 7;
    const bool ok = HttpUtils::splitUrl(url, &scheme, &host, &port, &path, &query, &fragment, flags);
    if (!ok && (scheme != marker || host != marker || path != marker || port != 7)) std::abort();
    if (ok && !(flags & (HttpUtils::SPLIT_RAW_PATH | HttpUtils::SPLIT_EMPTY_PATH)) && path.empty()) std::abort();

    std::string out;
    HttpUtils::extractPathFromUrl(url, out, true);
    HttpUtils::extractBasePartFromUrl(url, out);
    HttpUtils::mergeQueryString(url, url, out);
    HttpUtils::stripPrefixFromUrl(url, out);
    HttpUtils::isSafeHostName(host);
    HttpUtils::isSafePathComponent(path);
    return 0;
}
