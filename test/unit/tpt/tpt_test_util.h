#pragma once

// Helpers for the template engine tests: tokens as "kind:value" texts, rendering a template from
// memory with include files in a temporary directory.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tpt/lexical.h"
#include "tpt/parse.h"
#include "unit/config/test_dirs.h"

namespace tpttest {

inline std::string show(const TPT::TokenType& t) { return std::string(TPT::toktypestr(t)) + ":" + t.value; }

// Tokens of a text up to the eof token, in loose or strict mode.
inline std::vector<std::string> tokens(const std::string& text, bool strict) {
    TPT::Buffer b(text.data(), text.size());
    TPT::Lex lex(b);
    std::vector<std::string> out;
    for (int guard = 0; guard < 1000; ++guard) {
        TPT::TokenType t = strict ? lex.getstricttoken() : lex.getloosetoken();
        if (t.type == TPT::token_eof) break;
        out.push_back(show(t));
    }
    return out;
}

using telvo::test::TempDir;

// Writes a file under a directory (creating sub-directories) and returns its path.
inline std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
    telvo::test::writeText(dir / name, text);
    return dir / name;
}

struct Rendered {
    std::string output;
    std::vector<std::string> errors;
};

// Renders `text` with a copy of `symbols`; include files are written under a temporary
// directory that becomes the one include path.
inline Rendered render(const std::string& text, const TPT::Symbols& symbols,
                       const std::map<std::string, std::string>& files = {}) {
    TempDir dir;
    for (const auto& f : files) writeFile(dir, f.first, f.second);
    TPT::Parser p(text.data(), text.size(), symbols);
    if (!files.empty()) p.addincludepath(dir.path().c_str());
    std::ostringstream os;
    Rendered r;
    p.run(os);
    p.geterrorlist(r.errors);
    r.output = os.str();
    return r;
}

inline Rendered render(const std::string& text) { return render(text, TPT::Symbols(true)); }

}  // namespace tpttest
