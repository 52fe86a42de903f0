/*
 * Builds the fixtures the RPC tests share. Parameter elements are joined as text, wrapped in a
 * complete definition and parsed by the real QueryModelFactory, so a test model goes through the
 * production parser. The byte helpers let expected encodings be written as spaced hex text.
 */
#pragma once

// Query models made from short XML snippets, and byte helpers for the codec tests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "app/client/impl/utelvo/parameter_forms.h"
#include "app/client/impl/utelvo/parameter_instance.h"
#include "app/client/impl/utelvo/query_model_factory.h"
#include "util/buffer.h"

namespace telvo::test {

// Pass a handler to inspect the errors afterwards; otherwise they go to a local one that is gone
// on return.
inline std::shared_ptr<QueryModelMap> parseModels(const std::string& xml, int& code, FormattedErrorHandler* handler = nullptr) {
    FormattedErrorHandler local;
    QueryModelFactory factory(handler != nullptr ? handler : &local, xml);
    return factory.findAll(code);
}

// One query "q" with id 258 and the given parameter elements inside request and response.
inline std::shared_ptr<QueryModel> makeQuery(const std::string& request, const std::string& response,
                                             const std::string& queryAttributes = "") {
    int code = 0;
    const std::string xml = "<utelvo_queries><query id=\"258\" name=\"q\"" + queryAttributes + "><request>" + request +
                            "</request><response>" + response + "</response></query></utelvo_queries>";
    auto map = parseModels(xml, code);
    EXPECT_TRUE(map) << xml;
    // The check above is not fatal, so a definition that fails to parse gives the caller null.
    return map ? map->at("q") : nullptr;
}

// The extra text follows the type's closing quote directly, so it must start with a space. Nothing
// is escaped.
inline std::string param(const std::string& name, const std::string& type, const std::string& extra = "") {
    return "<parameter name=\"" + name + "\" type=\"" + type + "\"" + extra + "/>";
}

// Returns whatever was written even if encoding fails, so a test with a small capacity needs ok to
// tell the two apart.
inline std::vector<uint8_t> encodeRequest(const QueryInstance& query, unsigned capacity = kMaxDeviceMessageSize,
                                          bool* ok = nullptr) {
    OBufferOwner out(capacity);
    int code = 0;
    std::string message;
    const bool done = query.request().encode(&out, code, message);
    if (ok != nullptr) *ok = done;
    return std::vector<uint8_t>(out.start(), out.start() + out.used());
}

inline std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Reads two digits at a time and skips spaces between pairs: "01 ff" and "01ff" both give 1, 255.
// A lone last digit is dropped.
inline std::vector<uint8_t> bytesOf(const std::string& hexText) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hexText.size();) {
        if (hexText[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(hexText.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

inline Json::Value parseJsonText(const std::string& text) {
    Json::Value root;
    std::string errors;
    const Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text << errors;
    return root;
}

}  // namespace telvo::test
