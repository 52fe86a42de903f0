#include "util/parse_web_data.h"

#include <algorithm>
#include <functional>

#include <boost/algorithm/string/predicate.hpp>

namespace ParseWebData {

namespace {

using Parser = std::function<bool(const std::string&, const ParameterMap&, WebDataMap&)>;

const std::map<std::string, Parser>& get_parsers_map() {
    static const std::map<std::string, Parser> parsers{
        {"multipart/form-data", ParseMultipartFormData::parse_data},
        {"application/x-www-form-urlencoded", parse_url_encoded_data},
        {"text/plain", parse_plain_text_data},
    };
    return parsers;
}

// Each pair becomes a field with empty headers.
bool parse_pairs(const std::string& body, const std::string& pairDelimiter, WebDataMap& out) {
    for (const auto& pair : map_pairs(body, pairDelimiter, "=")) {
        out.emplace(pair.first, WebData{pair.second, {}});
    }
    return true;
}

}  // namespace

std::vector<std::string> split(const std::string& text, const std::string& delimiter, bool keepEmpty) {
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        if (!text.empty() || keepEmpty) pieces.push_back(text);
        return pieces;
    }
    std::size_t pos = 0;
    while (true) {
        const std::size_t found = text.find(delimiter, pos);
        const std::size_t end = found == std::string::npos ? text.size() : found;
        if (end > pos || keepEmpty) pieces.push_back(text.substr(pos, end - pos));
        if (found == std::string::npos) break;
        pos = found + delimiter.size();
    }
    return pieces;
}

ParameterMap map_pairs(const std::string& text, const std::string& pairDelimiter,
                       const std::string& kvDelimiter) {
    ParameterMap pairs;
    for (const std::string& piece : split(text, pairDelimiter, false)) {
        const std::vector<std::string> parts = split(piece, kvDelimiter, true);
        pairs.emplace(parts[0], parts.size() > 1 ? parts[1] : std::string());
    }
    return pairs;
}

bool parse_post_data(const std::string& body, const std::string& contentType, WebDataMap& out) {
    const ParameterMap parameters = map_pairs("content-type=" + contentType, "; ", "=");
    const auto type = parameters.find("content-type");
    const auto& parsers = get_parsers_map();
    const auto parser = type == parameters.end() ? parsers.end() : parsers.find(type->second);
    if (parser == parsers.end()) return parse_default(body, parameters, out);
    return parser->second(body, parameters, out);
}

bool parse_get_data(const std::string& query, WebDataMap& out) {
    return parse_url_encoded_data(query, ParameterMap(), out);
}

bool parse_url_encoded_data(const std::string& body, const ParameterMap&, WebDataMap& out) {
    return parse_pairs(body, "&", out);
}

bool parse_plain_text_data(const std::string& body, const ParameterMap&, WebDataMap& out) {
    return parse_pairs(body, "\r\n", out);
}

bool parse_default(const std::string&, const ParameterMap&, WebDataMap&) {
    return false;
}

namespace ParseMultipartFormData {

namespace {

const std::string lineBreak = "\r\n";

std::string stripQuotes(const std::string& value) {
    const std::size_t first = value.find_first_not_of('"');
    if (first == std::string::npos) return std::string();
    const std::size_t last = value.find_last_not_of('"');
    return value.substr(first, last - first + 1);
}

}  // namespace

bool parse_data(const std::string& body, const ParameterMap& parameters, WebDataMap& out) {
    const auto boundary = parameters.find("boundary");
    if (boundary == parameters.end()) return false;
    std::vector<std::string> parts = split(body, "--" + boundary->second, false);
    sanitize_parts(parts);
    const ParseData store(out);
    for (const std::string& part : parts) store(part);
    return true;
}

void sanitize_parts(std::vector<std::string>& parts) {
    // Removed in one pass: erasing each closing part on its own would shift the rest of the list
    // every time, which a body made of many closing delimiters turns into quadratic work.
    const std::string closing = "--" + lineBreak;
    parts.erase(std::remove_if(parts.begin(), parts.end(),
                               [&closing](const std::string& part) {
                                   return boost::algorithm::starts_with(part, closing);
                               }),
                parts.end());
    for (std::string& part : parts) {
        if (boost::algorithm::starts_with(part, lineBreak)) part.erase(0, lineBreak.size());
        if (boost::algorithm::ends_with(part, lineBreak)) part.erase(part.size() - lineBreak.size());
    }
}

void ParseData::operator()(const std::string& part) const {
    // The header block runs up to the first empty line (a trailing '\r' does not count).
    std::string headerLines;
    std::size_t bodyStart = std::string::npos;
    std::size_t pos = 0;
    while (pos < part.size()) {
        const std::size_t newline = part.find('\n', pos);
        const std::size_t next = newline == std::string::npos ? part.size() : newline + 1;
        std::string line = part.substr(pos, (newline == std::string::npos ? part.size() : newline) - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = next;
        if (line.empty()) {
            bodyStart = next;
            break;
        }
        headerLines += line + "\n";
    }

    ParameterMap headers = map_pairs(headerLines, "\n", ": ");
    const auto disposition = headers.find("Content-Disposition");
    if (disposition != headers.end()) {
        const ParameterMap parameters = map_pairs("type=" + disposition->second, "; ", "=");
        headers.erase(disposition);
        headers.insert(parameters.begin(), parameters.end());
    }
    for (auto& header : headers) header.second = stripQuotes(header.second);

    const std::string value = bodyStart == std::string::npos ? std::string() : part.substr(bodyStart);
    const std::string name = headers["name"];
    out_.emplace(name, WebData{value, headers});
}

}  // namespace ParseMultipartFormData
}  // namespace ParseWebData
