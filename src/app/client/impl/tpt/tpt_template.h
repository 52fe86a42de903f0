#pragma once

// Renders one template file through the template engine; every failure becomes an HTML error
// page, so the caller always receives a document. Besides the engine's own functions templates
// have @link(...), which prints a link target only when pages may lead to it (the check of
// HttpUtils::isAllowedLinkTarget), escaped for the attribute, and @json(...), which prints a JSON
// string literal that stays inert in a page.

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
    // The URL of the support-report self page of the default self-page prefix for a code and its
    // details, and the HTML link to it.
    static std::string supportUrl(int code, const std::string& details);
    static std::string supportLink(int code, const std::string& details);
    // How a page names a template file: relative to the skin or driver bundle it belongs to
    // ("templates/help.tpt", "telvo/status.tpt"), or by its file name; never by a path of the
    // user data directory.
    static std::string shownPath(const std::string& path);
    // The text with & < > " ' as character references: safe in HTML text and attribute values.
    static std::string escapeHtml(const std::string& text);
    // Writes a template file line by line to the debug log.
    void debugDumpTemplate(const std::string& path);

private:
    std::string path_;
};

}  // namespace telvo
