#pragma once

// Renders one template file through the template engine; every failure becomes an HTML error
// page, so the caller always receives a document.

#include <string>

namespace TPT {
class Parser;
class Symbols;
}  // namespace TPT

namespace telvo {

class TptTemplate {
public:
    explicit TptTemplate(const std::string& path) : path_(path) {}

    // Replaces `out` with the rendered document or the error page. Include directories, in
    // order: `includeDir` (when not empty), the template's own directory, and "static" beside
    // that directory when it exists.
    void render(TPT::Symbols& symbols, std::string& out, const std::string& includeDir);
    void templateError(const std::string& message, std::string& out);
    void dumpTptErrors(TPT::Parser& parser, std::string& out);
    // The link to the support-report self page of the default self-page prefix.
    static std::string supportLink(int code, const std::string& details);
    // The text with & < > " ' as character references: safe in HTML text and attribute values.
    static std::string escapeHtml(const std::string& text);

private:
    std::string path_;
};

}  // namespace telvo
