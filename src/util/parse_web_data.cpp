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

namespace {

// Finds a delimiter in time linear in the searched text, whatever the delimiter's length or the
// text's content (a plain search may compare the whole delimiter at every position).
class DelimiterSearch {
public:
    explicit DelimiterSearch(const std::string& delimiter) : delimiter_(delimiter), fallback_(delimiter.size()) {
        // fallback_[i]: length of the longest proper border of the delimiter's first i + 1 bytes.
        for (std::size_t i = 1, k = 0; i < delimiter_.size(); ++i) {
            while (k > 0 && delimiter_[i] != delimiter_[k]) k = fallback_[k - 1];
            if (delimiter_[i] == delimiter_[k]) ++k;
            fallback_[i] = k;
        }
    }

    // The first occurrence at or after pos, npos when there is none. The delimiter is not empty.
    std::size_t find(const std::string& text, std::size_t pos) const {
        const std::size_t m = delimiter_.size();
        for (std::size_t i = pos, k = 0; i < text.size(); ++i) {
            while (k > 0 && text[i] != delimiter_[k]) k = fallback_[k - 1];
            if (text[i] == delimiter_[k]) ++k;
            if (k == m) return i + 1 - m;
        }
        return std::string::npos;
    }

private:
    const std::string& delimiter_;
    std::vector<std::size_t> fallback_;
};

// Calls visit(begin, end) for each piece between delimiters, in order, without copying any.
template <class Visit>
void forEachPiece(const std::string& text, const std::string& delimiter, bool keepEmpty, Visit visit) {
    if (delimiter.empty()) {
        if (!text.empty() || keepEmpty) visit(std::size_t{0}, text.size());
        return;
    }
    const DelimiterSearch search(delimiter);
    std::size_t pos = 0;
    while (true) {
        const std::size_t found = search.find(text, pos);
        const std::size_t end = found == std::string::npos ? text.size() : found;
        if (end > pos || keepEmpty) visit(pos, end);
        if (found == std::string::npos) break;
        pos = found + delimiter.size();
    }
}

}  // namespace

std::vector<std::string> split(const std::string& text, const std::string& delimiter, bool keepEmpty) {
    std::vector<std::string> pieces;
    forEachPiece(text, delimiter, keepEmpty,
                 [&](std::size_t begin, std::size_t end) { pieces.push_back(text.substr(begin, end - begin)); });
    return pieces;
}

// Only the key and the value of each pair are copied: the sub-pieces after the value are never
// used, and keeping them would let a body of nothing but delimiters cost many times its size.
ParameterMap map_pairs(const std::string& text, const std::string& pairDelimiter,
                       const std::string& kvDelimiter) {
    ParameterMap pairs;
    if (kvDelimiter.empty()) {
        forEachPiece(text, pairDelimiter, false, [&](std::size_t begin, std::size_t end) {
            pairs.emplace(text.substr(begin, end - begin), std::string());
        });
        return pairs;
    }
    const DelimiterSearch kv(kvDelimiter);
    forEachPiece(text, pairDelimiter, false, [&](std::size_t begin, std::size_t end) {
        const std::string piece = text.substr(begin, end - begin);
        const std::size_t keyEnd = kv.find(piece, 0);
        if (keyEnd == std::string::npos) {
            pairs.emplace(piece, std::string());
            return;
        }
        const std::size_t valueBegin = keyEnd + kvDelimiter.size();
        const std::size_t valueEnd = kv.find(piece, valueBegin);
        pairs.emplace(piece.substr(0, keyEnd),
                      piece.substr(valueBegin, valueEnd == std::string::npos ? std::string::npos
                                                                             : valueEnd - valueBegin));
    });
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
// The longest boundary MIME allows (RFC 2046); a longer one is not a valid body.
constexpr std::size_t maxBoundaryLength = 70;

std::string stripQuotes(const std::string& value) {
    const std::size_t first = value.find_first_not_of('"');
    if (first == std::string::npos) return std::string();
    const std::size_t last = value.find_last_not_of('"');
    return value.substr(first, last - first + 1);
}

}  // namespace

bool parse_data(const std::string& body, const ParameterMap& parameters, WebDataMap& out) {
    const auto boundary = parameters.find("boundary");
    if (boundary == parameters.end() || boundary->second.size() > maxBoundaryLength) return false;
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
