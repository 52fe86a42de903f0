// The parser's interface (run, syntax, errors, functions), the include directory rules, the
// number conversions, and the bounds on nesting, loop steps and output.

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <thread>

#include "tpt/funcs.h"
#include "tpt_test_util.h"

namespace {

// Shared by the tests that register countingFunc, so a test that checks it must set it to 0 first.
int calls = 0;
bool countingFunc(std::ostream& os, TPT::Object&) {
    ++calls;
    os << "f";
    return false;
}
// Writes before it fails, so that a test can see what becomes of output from a function that
// reports an error. Returning true means failure.
bool failingFunc(std::ostream& os, TPT::Object&) {
    os << "partial";
    return true;
}
// Throws an int, which no handler for std::exception would catch.
bool throwingFunc(std::ostream&, TPT::Object&) { throw 42; }

struct Rendering {
    std::string output;
    std::vector<std::string> errors;
};

// Renders text with @f, @bad and @throws registered. A null limits keeps the parser's defaults.
// The result of run() is not passed on; failures show in the error list.
Rendering runWith(const std::string& text, const TPT::Limits* limits = nullptr) {
    TPT::Parser p(text.data(), text.size());
    p.addfunction("f", countingFunc);
    p.addfunction("bad", failingFunc);
    p.addfunction("throws", throwingFunc);
    if (limits) p.setlimits(*limits);
    std::ostringstream os;
    p.run(os);
    Rendering r;
    r.output = os.str();
    p.geterrorlist(r.errors);
    return r;
}

TEST(Parser, RunTwiceAndSyntax) {
    std::string text = "a}";
    TPT::Parser p(text.data(), text.size());
    std::ostringstream first;
    // run() returns true when there were errors, here for the stray brace, and the text before the
    // error is still written.
    EXPECT_TRUE(p.run(first));
    EXPECT_EQ(first.str(), "a");
    std::ostringstream second;
    // The first run used up the input, so the second finds nothing to write and nothing to report.
    EXPECT_FALSE(p.run(second));
    EXPECT_EQ(second.str(), "");

    TPT::Parser q(text.data(), text.size());
    EXPECT_TRUE(q.run(first));
    EXPECT_TRUE(q.syntax());  // the list is not emptied first

    // A fresh parser shows that syntax() finds the stray brace by itself and counts it once.
    TPT::Parser checked(text.data(), text.size());
    EXPECT_TRUE(checked.syntax());
    EXPECT_EQ(checked.geterrorcount(), 1u);
}

TEST(Parser, ErrorListAndFunctions) {
    std::string text = "ok";
    TPT::Parser p(text.data(), text.size());
    // Starts with an entry to show that geterrorlist() replaces what the vector held instead of
    // adding to it.
    std::vector<std::string> errors{"stale"};
    EXPECT_EQ(p.run(), "ok");
    EXPECT_FALSE(p.geterrorlist(errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(p.addfunction("f", countingFunc));
    // addfunction() returns true when it refuses a name: "f" because it is taken by now, and "sum"
    // although this test never registered it.
    EXPECT_TRUE(p.addfunction("f", failingFunc));
    EXPECT_TRUE(p.addfunction("sum", failingFunc));
}

TEST(Parser, FunctionResults) {
    // An error in a function does not end the rendering: what @bad wrote stays in the output, and
    // @throws is still called and reported.
    Rendering r = runWith("@bad(1)@throws()");
    EXPECT_EQ(r.output, "partial");
    EXPECT_EQ(r.errors, (std::vector<std::string>{"Error reported by function @bad() at line 1",
                                                  "EXCEPTION caused by function @throws() at line 1"}));
    calls = 0;
    r = runWith("@if(1) {A} @elsif(@f()) {B}|@eval(0 && @f())");
    EXPECT_EQ(r.output, "A|0");
    // Both calls happen although neither result matters: the @elsif condition is evaluated after
    // @if(1) was taken, and && evaluates its right side after a 0. Functions with side effects
    // depend on this.
    EXPECT_EQ(calls, 2);
}

TEST(Parser, CheckModeWritesNothing) {
    std::string text = "text @f() @includetext('x')";
    TPT::Parser p(text.data(), text.size());
    p.addfunction("f", countingFunc);
    EXPECT_TRUE(p.syntax());
}

// Each thread's rendering has its own budget: a loop stopped on one thread stops nothing else.
TEST(Parser, IndependentParsersOnThreads) {
    std::vector<std::string> outputs(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // i is captured by value because the loop goes on changing it. Each thread writes its own
        // element of a vector that is not resized, so no lock is needed.
        threads.emplace_back([&outputs, i] {
            TPT::Symbols symbols(true);
            symbols.set("n", i);
            // The other loops take 200 steps, twice the bound set for thread 0, so a step count or
            // limit shared between the parsers would cut them short.
            std::string text = i == 0 ? "@while(1) {}" : "@set(k, 0)@while(k < 200) {@set(k, k + 1)${n}}";
            TPT::Parser p(text.data(), text.size(), symbols);
            TPT::Limits limits;
            limits.maxsteps = 100;
            if (i == 0) p.setlimits(limits);
            outputs[i] = p.run();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 1; i < 4; ++i) EXPECT_EQ(outputs[i], std::string(200, static_cast<char>('0' + i)));
}

TEST(Rand, RangesAndSequences) {
    std::string draws;
    // A negative argument gives the same range as a positive one: both calls must draw from 0 to
    // 5.
    for (int i = 0; i < 200; ++i) draws += "@rand(6) @rand(-6) ";
    std::istringstream values(runWith(draws).output);
    int v = 0;
    int count = 0;
    for (; values >> v; ++count) {
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 5);
    }
    // Reading stops at the first thing that is not a number, so 200 rounds of two draws reach 400
    // only if each call wrote one.
    EXPECT_EQ(count, 400);
    // Two draws of one parser differ (the sequence moves on); a macro body's sub-parser seeds its
    // own generator the same way, so within one second it repeats the first draw. The clock may
    // tick between the two seedings, hence a few attempts.
    bool repeated = false;
    for (int attempt = 0; attempt < 3 && !repeated; ++attempt) {
        Rendering r = runWith("@set(a, @rand())@set(b, @rand())@macro(m) {@rand()}@set(c, @m())"
                              "@compare(a, b) @compare(a, c)");
        // @compare writes 0 for equal values: the first character tells whether a equals b, the
        // last whether a equals c.
        EXPECT_NE(r.output.substr(0, 1), "0");
        repeated = r.output.substr(r.output.size() - 1) == "0";
    }
    EXPECT_TRUE(repeated);
}

TEST(Eval, RendersWithAndWithoutSymbols) {
    EXPECT_EQ(TPT::eval("@eval(1 + 2)", nullptr), "3");
    // A null table means that the caller adds no symbols; VERSION is there all the same.
    EXPECT_EQ(TPT::eval("${VERSION}", nullptr), "1.31");
    TPT::Symbols s(false);
    s.set("x", "y");
    EXPECT_EQ(TPT::eval("${x}}", &s), "y");  // errors are dropped
}

TEST(Numbers, Conversions) {
    // str2num() does not check for digits. After an optional minus, each character adds its code
    // less that of '0' to ten times the value so far: "12a" is 12 * 10 + (97 - 48) = 169, and "+5"
    // is (43 - 48) * 10 + 5 = -45.
    const struct {
        const char* text;
        int64_t value;
    } cases[] = {{"42", 42}, {"-7", -7}, {"", 0}, {"12a", 169}, {"x", 72}, {"+5", -45}, {" 5", -155}};
    for (const auto& c : cases) EXPECT_EQ(TPT::str2num(c.text), c.value) << c.text;
    EXPECT_EQ(TPT::num2str(0), "0");
    EXPECT_EQ(TPT::num2str(-42), "-42");
    // The magnitude of INT64_MIN does not fit in an int64_t, so a conversion that simply negated
    // its argument would overflow here.
    EXPECT_EQ(TPT::num2str(INT64_MIN), "-9223372036854775808");
    std::string t = "old";
    TPT::num2str(5, t);
    EXPECT_EQ(t, "5");
}

class Includes : public ::testing::Test {
protected:
    // The directories are added in the order given, which is the order of the search.
    std::string render(const std::string& text, const std::vector<std::string>& dirs,
                       const TPT::Limits* limits = nullptr) {
        TPT::Parser p(text.data(), text.size());
        for (const auto& d : dirs) p.addincludepath(d.c_str());
        if (limits) p.setlimits(*limits);
        std::ostringstream os;
        p.run(os);
        // The list is replaced, so errors_ holds what the latest call reported and nothing from
        // earlier ones.
        p.geterrorlist(errors_);
        return os.str();
    }
    tpttest::TempDir dir_;
    std::vector<std::string> errors_;
};

// t exists in both directories with different texts, so the output tells which was searched first.
// u exists in B alone, so finding it shows that the search goes on past A.
TEST_F(Includes, SearchOrder) {
    std::string a = dir_ / "A";
    std::string b = dir_ / "B";
    tpttest::writeFile(dir_, "A/t", "from A");
    tpttest::writeFile(dir_, "B/t", "from B");
    tpttest::writeFile(dir_, "B/u", "from B");
    EXPECT_EQ(render("@include('t')", {a, b}), "from A");
    EXPECT_EQ(render("@include('u')", {a, b}), "from B");
    EXPECT_EQ(render("@include('t')", {b, a}), "from B");
}

TEST_F(Includes, NoWorkingDirectoryFallback) {
    tpttest::writeFile(dir_, "cwd/t", "from cwd");
    // Gives A a file but no t, so that the only t lies in the working directory.
    tpttest::writeFile(dir_, "A/other", "x");
    std::string old = std::filesystem::current_path();
    ASSERT_EQ(::chdir((dir_ / "cwd").c_str()), 0);
    std::string out = render("@include('t')@includetext('t')", {dir_ / "A"});
    // The working directory belongs to the whole process, so it is put back before the results are
    // checked; later tests would otherwise run in this test's directory.
    ASSERT_EQ(::chdir(old.c_str()), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(errors_, (std::vector<std::string>{"File Error: Could not read t at line 1",
                                                 "File Error: Could not read t at line 1"}));
}

TEST_F(Includes, NoEscapeFromTheDirectories) {
    tpttest::writeFile(dir_, "secret", "private key");
    tpttest::writeFile(dir_, "A/sub/inner", "inner");
    // The name "link" has no ".." in it, so it can be refused only by looking at where it leads.
    std::filesystem::create_symlink(dir_ / "secret", dir_ / "A/link");
    std::string a = dir_ / "A";
    EXPECT_EQ(render("@include('sub/inner')", {a}), "inner");
    for (const char* name : {"../secret", "sub/../../secret", "link", "/etc/hostname", ""}) {
        EXPECT_EQ(render(std::string("@include('") + name + "')@includetext('" + name + "')", {a}), "") << name;
        // A refused name gets the same line as a file that does not exist. It comes twice because
        // @include and @includetext are both tried.
        std::string line = std::string("File Error: Could not read ") + name + " at line 1";
        EXPECT_EQ(errors_, (std::vector<std::string>{line, line})) << name;
    }
    EXPECT_EQ(render("@include('sub')", {a}), "");  // a directory is no template
}

TEST(Limits, LoopStepsStopRendering) {
    TPT::Limits limits;
    limits.maxsteps = 100;
    Rendering r = runWith("@while(1) {x}after", &limits);
    // The bound ends the whole rendering and not just the loop: 100 iterations are written,
    // "after" is not.
    EXPECT_EQ(r.output, std::string(100, 'x'));
    EXPECT_EQ(r.errors, std::vector<std::string>{"Error: rendering stopped after 100 loop iterations and calls at line 1"});
}

TEST(Limits, EndlessLoopWithDefaultLimits) {
    Rendering r = runWith("@set(n, 0)@while(1) {@set(n, n + 1)}${n}");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors,
              std::vector<std::string>{"Error: rendering stopped after 100000 loop iterations and calls at line 1"});
}

// 100 iterations of 10 bytes fill the 1000 bytes exactly, which is still allowed; the next one
// would pass the bound, and no part of it is written.
TEST(Limits, OutputSizeStopsRendering) {
    TPT::Limits limits;
    limits.maxoutput = 1000;
    Rendering r = runWith("@while(1) {0123456789}", &limits);
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "0123456789";
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(r.errors, std::vector<std::string>{"Error: rendering stopped, output larger than 1000 bytes at line 1"});

    // Doubling a value through captured output is bounded as well.
    limits.maxoutput = 1 << 20;
    // x starts at 2 bytes, so the 20th doubling at the latest passes 1048576 bytes. That is far
    // below the default step bound, so the output bound must catch it, although the template
    // itself prints nothing.
    r = runWith("@set(x, 'ab')@while(1) {@set(x, @concat(x, x))}", &limits);
    EXPECT_EQ(r.errors,
              std::vector<std::string>{"Error: rendering stopped, output larger than 1048576 bytes at line 1"});
}

TEST(Limits, ArrayPositionsCreatedByIndexWrites) {
    // Index 65535 creates 65536 positions, and a new array is used each time. Sixteen arrays make
    // 1048576, which is not more than the bound; the seventeenth write fails, first as an invalid
    // symbol and then with the limit line.
    Rendering r = runWith("@set(n, 0)@while(1) {@set(x${n}[65535], 1)@set(n, n + 1)}${n}");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, (std::vector<std::string>{
                            "Invalid symbol at line 1",
                            "Error: rendering stopped, more than 1048576 array positions created at line 1"}));
    TPT::Symbols direct(false);  // outside a rendering only the index bound applies
    EXPECT_FALSE(direct.set("y[65535]", "1"));
}

TEST(Limits, ExponentialMacroCalls) {
    TPT::Limits limits;
    limits.maxsteps = 1000;
    // Each call makes two more, so a depth bound of 64 alone would leave a number of calls in the
    // order of 2 to the 64th. The step bound ends it, and the depth line is listed once however
    // often that depth is reached.
    Rendering r = runWith("@macro(m) {@m()@m()}@m()", &limits);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"Error: templates nested deeper than 64 levels at line 1",
                                                  "Error: rendering stopped after 1000 loop iterations and calls at line 1"}));
}

TEST(Limits, DeepNestingIsAnError) {
    const std::string nested = "Error: blocks and expressions nested deeper than 256 levels at line 1";
    std::string parens = "@eval(" + std::string(300, '(') + "1" + std::string(300, ')') + ")";
    Rendering r = runWith(parens);
    // ASSERT and not EXPECT, because it leaves the test before errors[0] is read from an empty
    // vector. The later lines are not compared.
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0], nested);

    std::string blocks;
    for (int i = 0; i < 300; ++i) blocks += "@if(1) {";
    blocks += std::string(300, '}');
    r = runWith(blocks);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0], nested);
}

// Appending a container to itself costs a copy of it, not a walk over everything it ever held:
// n self-appends cost in the order of n * n units, not n * n * n.
TEST(Limits, SelfAppendCostsTheAppendedValue) {
    TPT::Limits limits;
    // The budget lies between the two costs: for n = 600, n * n is 360000 and n * n * n is
    // 216000000, so a cubic cost would be stopped.
    limits.maxwork = 5000000;
    Rendering r = runWith("@set(a,1)@set(i,0)@while(@eval(i < 600)){@set(i,@eval(i+1))@push(a, a)}${i} @size(a)",
                          &limits);
    EXPECT_EQ(r.output, "600 600");
    // The message is evaluated only when the check fails, and then there is an entry to read.
    EXPECT_TRUE(r.errors.empty()) << r.errors[0];
}

// Work is weighed by what the statements copy: few iterations over large values are stopped as
// many small ones are, each limit line once.
TEST(Limits, WorkBudgetStopsRendering) {
    struct Case {
        const char* text;
        unsigned long long maxwork;
    } cases[] = {
        {"@set(a,1)@set(i,0)@while(1){@set(i,@eval(i+1))@push(a, a)}", 200000},
        {"@set(a,1)@set(i,0)@while(@eval(i < 100000)){@set(i,@eval(i+1))@push(a, a)}", 1000000},
        {"@set(x, 'abcdefgh')@set(n, 0)@while(@eval(n < 17)){@set(x, @concat(x, x))@set(n, n + 1)}"
         "@while(1){@set(y, x)@set(z, x)}",
         500000},
    };
    // The third text doubles 8 bytes up to 17 times, to 1048576 bytes at most, and then copies x
    // in an endless loop. Comparing the whole list shows that the work bound stopped each text and
    // that no other bound was reported.
    for (const Case& c : cases) {
        TPT::Limits limits;
        limits.maxwork = c.maxwork;
        Rendering r = runWith(c.text, &limits);
        EXPECT_EQ(r.errors, std::vector<std::string>{"Error: rendering stopped after " + std::to_string(c.maxwork) +
                                                     " units of work at line 1"})
            << c.text;
    }
}

TEST(Limits, ErrorLinesAreCapped) {
    const std::string brace = "Syntax error at line 1 near <closebrace> '}'";
    Rendering r = runWith(std::string(100000, '}'));
    // By default 100 lines are listed and the rest are counted in one closing line: 100000 - 100 =
    // 99900.
    ASSERT_EQ(r.errors.size(), 101u);
    EXPECT_EQ(r.errors[0], brace);
    EXPECT_EQ(r.errors[99], brace);
    EXPECT_EQ(r.errors[100], "Error: 99900 more errors not listed");

    // Limit lines are kept beyond the cap.
    TPT::Limits limits;
    // Of three brace errors two are listed and one is counted. The limit line follows the closing
    // line and is not part of that count.
    limits.maxerrors = 2;
    limits.maxsteps = 10;
    r = runWith("}}}@while(1) {}", &limits);
    EXPECT_EQ(r.errors, (std::vector<std::string>{brace, brace, "Error: 1 more errors not listed",
                                                  "Error: rendering stopped after 10 loop iterations and calls at line 1"}));
}

TEST_F(Includes, EachLimitLineOncePerRendering) {
    // Including itself twice makes the file reach the depth bound again and again while the steps
    // add up to 3000, yet each bound gets a single line.
    tpttest::writeFile(dir_, "self", "@include('self')@include('self')");
    TPT::Limits limits;
    limits.maxsteps = 3000;
    EXPECT_EQ(render("@include('self')", {dir_.path()}, &limits), "");
    EXPECT_EQ(errors_, (std::vector<std::string>{
                           "Error: templates nested deeper than 64 levels at line 1",
                           "Error: rendering stopped after 3000 loop iterations and calls at line 1"}));

    std::string blocks;
    for (int i = 0; i < 300; ++i) blocks += "@if(1) {";
    blocks += std::string(300, '}');
    // The second copy passes the nesting bound anew after the first has closed, and must not add
    // another line. Other errors may be listed too, so the line is counted instead of comparing
    // the list.
    render(blocks + blocks, {});
    EXPECT_EQ(std::count(errors_.begin(), errors_.end(),
                         "Error: blocks and expressions nested deeper than 256 levels at line 1"),
              1);
}

TEST(Limits, HostileNamesDoNotExhaustTheStack) {
    // Each of these names is one long chain, so code that called itself for each level could run
    // out of stack. This one is also never closed, so it has to end in an error.
    std::string brackets = "${a";
    for (int i = 0; i < 20000; ++i) brackets += "[${a";
    Rendering r = runWith(brackets);
    EXPECT_FALSE(r.errors.empty());

    std::string dots = "@set(a";
    for (int i = 0; i < 100000; ++i) dots += ".a";
    r = runWith(dots + ", 1)ok");
    // The text after the statement must still be written, whatever became of the long name.
    EXPECT_EQ(r.output, "ok");

    std::string indexes = "@set(a";
    for (int i = 0; i < 100000; ++i) indexes += "[0]";
    r = runWith(indexes + ", 1)ok");
    EXPECT_EQ(r.output, "ok");
    EXPECT_TRUE(r.errors.empty());
}

}  // namespace
