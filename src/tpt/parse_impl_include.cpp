/*
 * Finds, reads and renders files named by a template. Both statements get their name from
 * fileparam and their text from includefile, which asks findinclude for the path and readwhole for
 * the content. parse_include then runs the text through a nested parser, while parse_includetext
 * writes it out as it is. During a rendering the active RenderContext holds two maps, name to path
 * and path to text, that later includes reuse.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tpt/parse_impl.h"

namespace TPT {

namespace fs = std::filesystem;

// Only relative names without ".." are looked up, and only inside the include directories: the
// file found must still lie inside its directory once symbolic links are resolved.
bool Parser_Impl::findinclude(const std::string& name, std::string& path) const {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
    fs::path relative(name);
    for (const auto& part : relative)
        if (part == "..") return false;
    // Directories are tried in order and the first match wins; an empty or unresolvable entry is
    // passed over.
    for (const std::string& dir : *includes_) {
        if (dir.empty()) continue;
        std::error_code ec;
        fs::path base = fs::canonical(dir, ec);
        if (ec) continue;
        fs::path candidate = fs::canonical(base / relative, ec);
        if (ec || !fs::is_regular_file(candidate, ec)) continue;
        auto b = base.begin();
        auto c = candidate.begin();
        // Whole path components are compared, not characters: with base /srv/inc, the file
        // /srv/include/a stops at "inc" against "include", b is not at its end, and the candidate
        // is refused.
        for (; b != base.end() && c != candidate.end() && *b == *c; ++b, ++c) {
        }
        if (b != base.end()) continue;
        path = candidate.string();
        return true;
    }
    return false;
}

bool Parser_Impl::fileparam(const char* countMessage, const char* typeMessage, std::string& name) {
    Object values;
    if (getparamlist(values)) return false;
    if (values.array().size() != 1) {
        recorderror(countMessage);
        return false;
    }
    if (!values.array()[0]->isscalar()) {
        recorderror(typeMessage);
        return false;
    }
    name = values.array()[0]->scalar();
    return true;
}

namespace {
std::shared_ptr<const std::string> readwhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return nullptr;
    return std::make_shared<const std::string>(text.str());
}
}  // namespace

// A file included again (a loop, a file that includes itself) is neither looked up nor read
// again: its text is kept for the rest of the rendering and counts as a value it holds.
std::shared_ptr<const std::string> Parser_Impl::includefile(const std::string& name) {
    RenderContext* ctx = RenderContext::active();
    std::string path;
    // Without a context there is nowhere to keep results, so each call looks up and reads anew.
    if (ctx == nullptr) return findinclude(name, path) ? readwhole(path) : nullptr;
    auto known = ctx->includenames.find(name);
    if (known == ctx->includenames.end()) {
        Object::charge(Work::kFileLookup);
        // An empty path records a failed lookup, so the same missing name is not searched for
        // again.
        if (!findinclude(name, path)) path.clear();
        known = ctx->includenames.emplace(name, path).first;
    }
    if (known->second.empty()) return nullptr;
    // Keyed by resolved path, so two names that lead to one file share its text.
    auto read = ctx->includetexts.find(known->second);
    if (read != ctx->includetexts.end()) return read->second;
    std::shared_ptr<const std::string> text = readwhole(known->second);
    if (text) {
        ctx->meter.add(text->size());
        Object::charge(text->size() / Work::kTextBytes);
    }
    // A null text is stored as well, which keeps a failed read from being repeated.
    ctx->includetexts.emplace(known->second, text);
    return text;
}

void Parser_Impl::parse_include(std::ostream* os) {
    std::string name;
    if (!fileparam("Error: @include takes exactly 1 parameter", "Error: @include excpects string", name)) return;
    std::shared_ptr<const std::string> text = includefile(name);
    if (!text) {
        recorderror("File Error: Could not read " + excerpt(name));
        return;
    }
    // The guard must live until the nested parser is done, as a file may include itself.
    NestGuard guard(*this);
    if (!guard.ok() || !entersub()) return;
    Parser_Impl sub(*this, new Buffer(text), 1);
    {
        RenderScope scope(sub, limits_);
        sub.parse_main(os);
    }
    // Errors of the included file are added to this parser's own, unlike those of a macro body.
    errors_.insert(errors_.end(), sub.errors_.begin(), sub.errors_.end());
}

void Parser_Impl::parse_includetext(std::ostream* os) {
    std::string name;
    if (!fileparam("Error: @includetext takes exactly 1 parameter", "Error: @include excpects string", name))
        return;
    std::shared_ptr<const std::string> text = includefile(name);
    if (!text) {
        recorderror("File Error: Could not read " + excerpt(name));
        return;
    }
    // With no output stream the name is still checked and the file still read, so errors are
    // recorded either way.
    if (os == nullptr) return;
    Object::charge(text->size() / Work::kTextBytes);
    os->write(text->data(), static_cast<std::streamsize>(text->size()));
}

}  // namespace TPT
