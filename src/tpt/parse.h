#pragma once

// Renders a template into a stream in one pass and collects error lines; rendering never stops
// at an error.
//
//   TPT::Parser p("page.tpt", symbols);
//   p.addincludepath("skin/templates");
//   if (p.run(out)) p.geterrorlist(errors);

#include <ostream>
#include <string>
#include <vector>

#include "tpt/buffer.h"
#include "tpt/funcs.h"
#include "tpt/symbols.h"

namespace TPT {

class Parser_Impl;

// Bounds on one rendering (shared by the includes, macro calls and names it renders). Passing
// one is reported as an error line, once per rendering; the step, work and output bounds also
// stop the rendering.
struct Limits {
    unsigned int maxdepth = 64;           // nested sub-parsers: includes, macro calls, rendered names
    unsigned int maxnesting = 256;        // nested blocks, parentheses and sub-parsers together
    unsigned long long maxsteps = 100000;      // loop iterations plus sub-parser runs
    unsigned long long maxoutput = 64u << 20;  // bytes written, captured output included
    unsigned long long maxpositions = 1u << 20;  // array positions created by writes through an index
    // Loop iterations, sub-parser runs, the bytes lexed and the values copied or walked, in the
    // units of TPT::Work: what bounds the time of a rendering.
    unsigned long long maxwork = 20000000;
    // Bytes held at any one time by the values the rendering made or changed (captured output
    // included); reaching it stops the rendering.
    unsigned long long maxvalues = 32u << 20;
    // Error lines kept; those beyond are counted in one last line.
    unsigned int maxerrors = 100;
};

// What a rendering used of its limits (the values at their peak).
struct RenderStats {
    unsigned long long steps = 0;
    unsigned long long work = 0;
    unsigned long long output = 0;
    unsigned long long values = 0;
};

class Parser {
public:
    explicit Parser(Buffer& buffer);
    Parser(Buffer& buffer, const Symbols& symbols);
    Parser(const char* data, unsigned long length);
    Parser(const char* data, unsigned long length, const Symbols& symbols);
    explicit Parser(const char* fileName);
    Parser(const char* fileName, const Symbols& symbols);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Empties the error list and renders; true when an error was recorded.
    bool run(std::ostream& os);
    std::string run();
    // Renders without output; true when the error list is not empty (it is not emptied first).
    bool syntax();

    unsigned int geterrorcount() const;
    bool geterrorlist(std::vector<std::string>& errors) const;

    void addincludepath(const char* directory);
    // True (and no change) when a function of that name exists.
    bool addfunction(const char* name, ParserFunc function);
    // Applies when this parser's rendering is not nested inside another one on the same thread.
    void setlimits(const Limits& limits);
    // What the last run or syntax check used; zero for a rendering nested in another one.
    RenderStats stats() const;

private:
    Parser_Impl* impl_;
};

}  // namespace TPT
