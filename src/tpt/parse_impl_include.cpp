#include <filesystem>
#include <fstream>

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
    for (const std::string& dir : *includes_) {
        if (dir.empty()) continue;
        std::error_code ec;
        fs::path base = fs::canonical(dir, ec);
        if (ec) continue;
        fs::path candidate = fs::canonical(base / relative, ec);
        if (ec || !fs::is_regular_file(candidate, ec)) continue;
        auto b = base.begin();
        auto c = candidate.begin();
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

void Parser_Impl::parse_include(std::ostream* os) {
    std::string name;
    if (!fileparam("Error: @include takes exactly 1 parameter", "Error: @include excpects string", name)) return;
    std::string path;
    if (!findinclude(name, path)) {
        recorderror("File Error: Could not read " + name);
        return;
    }
    NestGuard guard(*this);
    if (!guard.ok() || !entersub()) return;
    Parser_Impl sub(*this, new Buffer(path.c_str()), 1);
    {
        RenderScope scope(sub, limits_);
        sub.parse_main(os);
    }
    errors_.insert(errors_.end(), sub.errors_.begin(), sub.errors_.end());
}

void Parser_Impl::parse_includetext(std::ostream* os) {
    std::string name;
    if (!fileparam("Error: @includetext takes exactly 1 parameter", "Error: @include excpects string", name))
        return;
    std::string path;
    if (!findinclude(name, path)) {
        recorderror("File Error: Could not read " + name);
        return;
    }
    if (os == nullptr) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        recorderror("File Error: Could not read " + name);
        return;
    }
    char chunk[4096];
    while (in && !stopped()) {
        in.read(chunk, sizeof chunk);
        if (in.gcount() > 0) os->write(chunk, in.gcount());
    }
}

}  // namespace TPT
