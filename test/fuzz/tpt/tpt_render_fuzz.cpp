// Fuzz entry for the whole renderer. The input is a template, optionally followed by the line
// "@@@@" and the text of an include file "in.tpt"; a fixed set of include files (macros, loops,
// a file including itself) lies beside it. Each input is rendered with small bounds (many inputs
// per second), then checked, then rendered once more at the default limits: those must stop every
// template within about a second of CPU, which the run's slow-unit limit (-timeout) enforces.
// The error list must stay within its bound in lines and bytes, and the values held within theirs.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tpt/parse.h"

namespace {

std::string includeDir;

// Comment lines: lexed, never written.
std::string commentLines(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "@#" + std::string(77, 'c') + "\n";
    return text;
}

const struct {
    const char* name;
    std::string text;
} kFiles[] = {
    {"macros.tpt", "@macro(box, x) {[${x}]}@macro(twice, x) {@box(x)@box(x)}"},
    {"loop.tpt", "@foreach i (list) {${i}@if(i == 2) {@next}-}@set(n, 0)@while(n < 3) {@set(n, n + 1)}"},
    {"self.tpt", "x@include('self.tpt')"},
    {"sub/deep.tpt", "deep ${user.name} @include('macros.tpt')@twice(1)"},
    {"raw.txt", "${not} @rendered {"},
    // Large texts that hostile templates lex again and again.
    {"big.tpt", commentLines(64 * 1024)},
    {"self2.tpt", commentLines(1024) + "@include('self2.tpt')@include('self2.tpt')"},
    {"longtoken.tpt", "@if(1 " + std::string(100000, 'b') + ") {}"},
};

void removeDir() {
    std::error_code ec;
    std::filesystem::remove_all(includeDir, ec);
}

void setUp() {
    if (!includeDir.empty()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "telvo-tpt-fuzz-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    includeDir = pattern;
    for (const auto& f : kFiles) {
        std::filesystem::path p = std::filesystem::path(includeDir) / f.name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << f.text;
    }
    atexit(removeDir);
}

void render(const std::string& text, const TPT::Symbols& symbols, const TPT::Limits& limits) {
    TPT::Parser parser(text.data(), text.size(), symbols);
    parser.addincludepath(includeDir.c_str());
    parser.setlimits(limits);
    std::ostringstream out;
    parser.run(out);
    std::vector<std::string> errors;
    parser.geterrorlist(errors);
    // The kept lines, one line counting those left out, and at most one line per limit.
    if (errors.size() > limits.maxerrors + 1 + 8) abort();
    for (const std::string& e : errors)
        if (e.size() > 1024) abort();  // outside text is quoted in short excerpts
    // One statement's worth beyond the bound at most: a copy of a value held, captured output.
    if (parser.stats().values > 2 * limits.maxvalues + limits.maxoutput) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUp();
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string main = input;
    std::string::size_type sep = input.find("\n@@@@\n");
    if (sep != std::string::npos) {
        main = input.substr(0, sep);
        std::ofstream(includeDir + "/in.tpt", std::ios::binary) << input.substr(sep + 6);
    } else {
        std::ofstream(includeDir + "/in.tpt", std::ios::binary | std::ios::trunc);
    }

    TPT::Symbols symbols(true);
    symbols.set("name", "Ann");
    symbols.set("user.name", "Ann");
    symbols.set("list", std::vector<std::string>{"1", "2", "3"});
    symbols.set("h", std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}});
    symbols.set("gap[3]", "last");

    TPT::Limits limits;
    limits.maxdepth = 16;
    limits.maxnesting = 64;
    limits.maxsteps = 300;
    limits.maxoutput = 1 << 16;
    limits.maxwork = 200000;
    limits.maxvalues = 1 << 20;
    limits.maxerrors = 20;

    render(main, symbols, limits);

    TPT::Parser checker(main.data(), main.size(), symbols);
    checker.addincludepath(includeDir.c_str());
    checker.setlimits(limits);
    checker.syntax();

    render(main, symbols, TPT::Limits());
    return 0;
}
