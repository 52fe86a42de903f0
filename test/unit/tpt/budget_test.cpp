// Hostile templates: each stops with its limit line, its work and values within their bounds, its
// memory within a small multiple of the value bound, and its CPU time within a small multiple of
// what its work budget buys in this build (measured on a plain template in the same run, so that
// the bound holds in the optimised and the sanitizer builds). The budgets are a tenth of the
// defaults, so that the sanitizer builds run them quickly; what the whole default budget costs is
// checked by the template fuzz target's slow-unit limit.
//
// This program counts the bytes that operator new hands out on each thread, so that what a
// rendering really holds at its peak can be compared with the value bound.

#include <time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "tpt_test_util.h"

namespace {

thread_local long long liveBytes = 0;
thread_local long long peakBytes = 0;

void* allocate(std::size_t n) {
    void* p = std::malloc(n + 16);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    liveBytes += static_cast<long long>(n);
    if (liveBytes > peakBytes) peakBytes = liveBytes;
    return static_cast<char*>(p) + 16;
}

void release(void* q) {
    if (q == nullptr) return;
    void* p = static_cast<char*>(q) - 16;
    liveBytes -= static_cast<long long>(*static_cast<std::size_t*>(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

double threadCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Measured {
    std::vector<std::string> errors;
    TPT::RenderStats stats;
    double cpu = 0;
    long long peak = 0;  // bytes held at once above what was held before the rendering
};

Measured measure(const std::string& text, const std::string& includeDir, const TPT::Limits& limits) {
    Measured m;
    TPT::Symbols symbols(true);
    TPT::Parser p(text.data(), text.size(), symbols);
    if (!includeDir.empty()) p.addincludepath(includeDir.c_str());
    p.setlimits(limits);
    std::ostringstream out;
    const long long before = liveBytes;
    peakBytes = liveBytes;
    const double start = threadCpuSeconds();
    p.run(out);
    m.cpu = threadCpuSeconds() - start;
    m.peak = peakBytes - before;
    p.geterrorlist(m.errors);
    m.stats = p.stats();
    return m;
}

// Comment lines: lexed, never written.
std::string commentLines(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "@#" + std::string(77, 'c') + "\n";
    return text;
}

// Seconds of CPU one unit of work costs here, measured on a loop over a plain body.
double secondsPerUnit() {
    static const double perUnit = [] {
        TPT::Limits limits;
        limits.maxwork = 1000000;
        Measured m = measure("@while(1) {" + commentLines(4096) + "}", "", limits);
        return m.cpu / static_cast<double>(m.stats.work);
    }();
    return perUnit;
}

struct Hostile {
    const char* name;
    std::string text;
    std::string file;  // "self.tpt" in the include directory, when not empty
    std::string limitLine;  // the line that stopped it, without its " at line N"
};

std::string caseName(const ::testing::TestParamInfo<Hostile>& info) { return info.param.name; }

// A tenth of the default work and value bounds.
TPT::Limits tenth() {
    TPT::Limits limits;
    limits.maxwork /= 10;
    limits.maxvalues /= 10;
    return limits;
}

const std::string kWorkLine = "Error: rendering stopped after " + std::to_string(tenth().maxwork) + " units of work";
const std::string kValuesLine =
    "Error: rendering stopped, values larger than " + std::to_string(tenth().maxvalues) + " bytes";

const Hostile kHostile[] = {
    // Each call copied and lexed the body again, weighing one step: minutes of CPU.
    {"large_macro_called_many_times", "@macro(m) {" + commentLines(100000) + "}@while(1) {@m()}", "", kWorkLine},
    {"large_macro_with_error_called_many_times",
     "@macro(m) {" + commentLines(1000000) + "@else}@while(1) {@m()}", "", kWorkLine},
    {"self_calling_macro", "@macro(m) {" + commentLines(8192) + "@m()@m()}@m()", "", kWorkLine},
    // Each include read and lexed the file again.
    {"self_including_file", "@include('self.tpt')", commentLines(1024) + "@include('self.tpt')@include('self.tpt')",
     kWorkLine},
    // Each loop quoted the whole token in its error line.
    {"long_error_line_repeated", "@while(1) {@if(1 " + std::string(100000, 'b') + ") {}}", "", kWorkLine},
    // A value doubled through captured output, a container appended to itself, copies of a large
    // text kept: hundreds of megabytes before the work budget stopped them.
    {"small_template_builds_a_large_value", "@macro(d,x){${x}${x}}@set(a,'x')@while(1){@set(a,@d(a))}", "",
     kValuesLine},
    {"copies_of_a_large_text_kept", "@set(a, @repeat('x', 1000000))@while(1) {@push(l, a)}", "", kValuesLine},
    {"container_appended_to_itself", "@set(a, 1, 2)@while(1) {@push(a, a)@push(a, a)}", "", kWorkLine},
    // Names rendered as templates copy the symbol table; include names are looked up on disk.
    {"many_rendered_names", "@set(i, 0)@while(i < 1000) {@set(v${i}, 1)@set(i, i + 1)}@while(1) {@set(q, x${i})}",
     "", kWorkLine},
    {"many_include_names", "@set(i, 0)@while(1) {@set(i, i + 1)@include(@concat('f', i))}", "", kWorkLine},
};

class HostileTemplate : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileTemplate, StopsWithinItsBounds) {
    const Hostile& c = GetParam();
    tpttest::TempDir dir;
    if (!c.file.empty()) tpttest::writeFile(dir, "self.tpt", c.file);
    const TPT::Limits limits = tenth();
    Measured m = measure(c.text, dir.path(), limits);

    bool stopped = false;
    std::size_t errorBytes = 0;
    for (const std::string& e : m.errors) {
        stopped = stopped || e.compare(0, c.limitLine.size() + 9, c.limitLine + " at line ") == 0;
        errorBytes += e.size();
        EXPECT_LE(e.size(), 600u) << e.substr(0, 200);
    }
    EXPECT_TRUE(stopped) << c.limitLine << "\n" << (m.errors.empty() ? "" : m.errors.back().substr(0, 200));
    EXPECT_LE(errorBytes, 100u * 1024);
    // What one statement does after the bound was reached is all that may pass it (here at most
    // a long token read a few times).
    EXPECT_LE(m.stats.work, limits.maxwork + limits.maxwork / 4);
    EXPECT_LE(m.stats.values, 2 * limits.maxvalues);
    EXPECT_LE(m.peak, static_cast<long long>(2 * limits.maxvalues));
    // The weights hold within a factor of two or so in the optimised build; the sanitizers slow
    // allocation and shared pointers more than lexing, hence the room. Before they were weighed,
    // these templates ran ten to a thousand times their budget.
    const double budgetSeconds = static_cast<double>(limits.maxwork) * secondsPerUnit();
    EXPECT_LE(m.cpu, 8 * budgetSeconds + 0.05) << "the whole budget buys " << budgetSeconds << " s of plain lexing here";
}

INSTANTIATE_TEST_SUITE_P(TenthOfTheDefaults, HostileTemplate, ::testing::ValuesIn(kHostile), caseName);

// Error lines quote outside text short, at a character boundary, with its length.
TEST(ErrorLines, QuoteShortExcerpts) {
    const std::string smiley = "\xF0\x9F\x98\x80";
    std::string quoted = std::string(98, 'a') + smiley + std::string(1000, 'b');
    tpttest::Rendered r = tpttest::render("@if(1 '" + quoted + "')@" + std::string(5000, 'm') + "()");
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0], "Syntax error, expected comma or close parenthesis at line 1 near <string> '" +
                               std::string(98, 'a') + "... (1102 bytes)'");
    EXPECT_EQ(r.errors[1], "Undefined macro: @" + std::string(99, 'm') + "... (5001 bytes) at line 1");
    // Short ones are quoted whole.
    r = tpttest::render("@if(1 " + std::string(100, 'c') + ")");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("'" + std::string(100, 'c') + "'"), std::string::npos) << r.errors[0];
}

// The value bound is a limit of its own: a small one stops a rendering that the work budget lets
// run, and values made before the rendering (the caller's) do not count.
TEST(ValueBound, StopsAtItsSetting) {
    TPT::Limits limits;
    limits.maxvalues = 1 << 20;
    TPT::Symbols symbols(true);
    symbols.set("big", std::string(4 << 20, 'x'));
    const std::string text = "@set(n, 0)@while(n < 40) {@push(l, @repeat('y', 100000))@set(n, n + 1)}${n}";
    TPT::Parser p(text.data(), text.size(), symbols);
    p.setlimits(limits);
    std::ostringstream out;
    p.run(out);
    std::vector<std::string> errors;
    p.geterrorlist(errors);
    EXPECT_EQ(errors, std::vector<std::string>{"Error: rendering stopped, values larger than 1048576 bytes at line 1"});
    EXPECT_LT(p.stats().values, 2u << 20);

    // The same template with room for its values renders whole.
    limits.maxvalues = 32 << 20;
    TPT::Parser q(text.data(), text.size(), symbols);
    q.setlimits(limits);
    std::ostringstream whole;
    EXPECT_FALSE(q.run(whole));
    EXPECT_EQ(whole.str(), "40");
    EXPECT_GT(q.stats().values, 3u << 20);
}

}  // namespace
