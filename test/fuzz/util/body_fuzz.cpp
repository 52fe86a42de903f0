// Request bodies that the application hands over for POST requests. The text up to the first
// line feed is the content type; the rest is the body.
#include <cstdint>
#include <string>

#include "util/http_utils.h"
#include "util/parse_web_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string contentType = input.substr(0, newline);
    const std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    ParseWebData::WebDataMap fields;
    ParseWebData::parse_post_data(body, contentType, fields);
    HttpUtils::ParameterMap params;
    HttpUtils::parsePostData(body, contentType, params);
    return 0;
}
