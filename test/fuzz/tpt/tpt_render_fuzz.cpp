// Fuzz entry for the whole renderer. The input is a template, optionally followed by the line
// "@@@@" and the text of an include file "in.tpt"; a fixed set of include files (macros, loops,
// a file including itself) lies beside it. The bounds on steps, work and output are kept small
// so that every input finishes quickly, and the error list must stay within its bound.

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

const struct {
    const char* name;
    const char* text;
} kFiles[] = {
    {"macros.tpt", "@macro(box, x) {[${x}]}@macro(twice, x) {@box(x)@box(x)}"},
    {"loop.tpt", "@foreach i (list) {${i}@if(i == 2) {@next}-}@set(n, 0)@while(n < 3) {@set(n, n + 1)}"},
    {"self.tpt", "x@include('self.tpt')"},
    {"sub/deep.tpt", "deep ${user.name} @include('macros.tpt')@twice(1)"},
    {"raw.txt", "${not} @rendered {"},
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
    limits.maxerrors = 20;

    TPT::Parser parser(main.data(), main.size(), symbols);
    parser.addincludepath(includeDir.c_str());
    parser.setlimits(limits);
    std::ostringstream out;
    parser.run(out);
    std::vector<std::string> errors;
    parser.geterrorlist(errors);
    // The kept lines, one line counting those left out, and at most one line per limit.
    if (errors.size() > limits.maxerrors + 1 + 8) abort();

    TPT::Parser checker(main.data(), main.size(), symbols);
    checker.addincludepath(includeDir.c_str());
    checker.setlimits(limits);
    checker.syntax();
    return 0;
}
