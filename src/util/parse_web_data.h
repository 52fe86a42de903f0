#pragma once

// Request bodies into named fields, by content type: "multipart/form-data",
// "application/x-www-form-urlencoded" and "text/plain". No percent-decoding and no character-set
// conversion: values are the body's bytes. When a name occurs twice the first occurrence wins.

#include <map>
#include <string>
#include <vector>

namespace ParseWebData {

struct WebData {
    std::string value;
    // For a multipart part: its headers plus the parameters of its Content-Disposition.
    std::map<std::string, std::string> headers;
};

using WebDataMap = std::map<std::string, WebData>;
using ParameterMap = std::map<std::string, std::string>;

// False for a media type without a parser, and for a multipart body without a boundary or with
// one longer than 70 bytes (the most MIME allows).
bool parse_post_data(const std::string& body, const std::string& contentType, WebDataMap& out);
bool parse_get_data(const std::string& query, WebDataMap& out);
bool parse_url_encoded_data(const std::string& body, const ParameterMap& parameters, WebDataMap& out);
bool parse_plain_text_data(const std::string& body, const ParameterMap& parameters, WebDataMap& out);
bool parse_default(const std::string& body, const ParameterMap& parameters, WebDataMap& out);

// The pieces between occurrences of the whole delimiter; empty pieces only with keepEmpty.
// An empty delimiter splits nothing. The search is linear in the text's length.
std::vector<std::string> split(const std::string& text, const std::string& delimiter, bool keepEmpty);
// Pairs split at pairDelimiter (empty ones dropped), each into key and value at kvDelimiter;
// further sub-pieces are dropped, the first occurrence of a key wins.
ParameterMap map_pairs(const std::string& text, const std::string& pairDelimiter,
                       const std::string& kvDelimiter);

namespace ParseMultipartFormData {

bool parse_data(const std::string& body, const ParameterMap& parameters, WebDataMap& out);
// Drops what follows the closing delimiter and one line break at each end of every part.
void sanitize_parts(std::vector<std::string>& parts);

// Stores the field of one part in the output map.
class ParseData {
public:
    explicit ParseData(WebDataMap& out) : out_(out) {}
    void operator()(const std::string& part) const;

private:
    WebDataMap& out_;
};

}  // namespace ParseMultipartFormData
}  // namespace ParseWebData
