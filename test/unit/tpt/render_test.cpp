// Templates rendered against a fixed symbol table and include files: exact output and exact
// error lines, area by area.

#include <gtest/gtest.h>

#include "tpt_test_util.h"

namespace {

using Files = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// name "Ann", user.name "Ann", a = [1, 2], e = [], three = [x, y, z], h = {b: 1, a: 2, B: 3},
// s = "abc", i = "1".
TPT::Symbols standardSymbols() {
    // Passing true loads the built-in symbols as well, which the builtin_version row reads; a
    // table built with false has no VERSION.
    TPT::Symbols s(true);
    s.set("name", "Ann");
    // The dot makes user a hash with the key name, a value separate from the plain symbol name, so
    // changing one leaves the other at "Ann".
    s.set("user.name", "Ann");
    s.set("a", std::vector<std::string>{"1", "2"});
    // An array with no elements, not an empty scalar: @foreach makes no pass over it and @pop
    // warns.
    s.set("e", std::vector<std::string>{});
    s.set("three", std::vector<std::string>{"x", "y", "z"});
    // std::map sorts keys by byte, so the order written here is lost and capitals come first; the
    // keys row therefore expects "Bab".
    s.set("h", std::map<std::string, std::string>{{"b", "1"}, {"a", "2"}, {"B", "3"}});
    s.set("s", "abc");
    // Stored as text, so index_by_reference shows a rendered value being used as an array index.
    s.set("i", "1");
    return s;
}

// One table row: a template with the files it may include, and the output and error lines it must
// give.
struct RenderCase {
    // Files default to none, so only rows that include something name them. The text is a
    // std::string because nul_ends_rendering needs an embedded NUL, which a plain literal would
    // cut short; that row passes the length 6 explicitly.
    RenderCase(const char* n, std::string t, std::string o, Lines e, Files f = {})
        : name(n), text(std::move(t)), output(std::move(o)), errors(std::move(e)), files(std::move(f)) {}
    // Becomes part of the test name, so it must be unique within its table and hold only letters,
    // digits and underscores, or GoogleTest rejects it.
    const char* name;
    std::string text;
    std::string output;
    // Compared as a whole vector, so the number, order and exact spelling of the messages all
    // count; rewording a message in the library breaks rows here.
    Lines errors;
    Files files;
};

class RenderTable : public ::testing::TestWithParam<RenderCase> {};

// Runs once per row of each table instantiated below; a new behaviour normally needs only a new
// row.
TEST_P(RenderTable, OutputAndErrors) {
    const RenderCase& c = GetParam();
    // The symbols are built anew for each row because rows change them with @set, @pop and @unset.
    // Copying one shared table would not isolate them, since copies share their top-level objects
    // (see CopiesShareTopLevelObjects).
    tpttest::Rendered r = tpttest::render(c.text, standardSymbols(), c.files);
    // Both checks are non-fatal, so a wrong output still shows the error lines, which often
    // explain it.
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errors, c.errors);
}

std::string caseName(const ::testing::TestParamInfo<RenderCase>& i) { return i.param.name; }

// Failed lookups write nothing and report nothing, as in nosuch, a[5] and h[b]; brackets index
// arrays, while hash keys need a dot. A nested reference is rendered first: ${a[${i}]} becomes
// a[1], which is "2". Escaping only the dollar in \${x} leaves both braces as stray syntax, hence
// two errors around the x that is still written. @< drops the whitespace before it and @> the
// whitespace after it, newline included. Text from a NUL onwards is dropped without an error.
const RenderCase kNames[] = {
    {"plain_text", "Hello, world", "Hello, world", {}},
    {"empty_template", "", "", {}},
    {"scalar", "Hi ${name}!", "Hi Ann!", {}},
    {"dotted", "${user.name}", "Ann", {}},
    {"undefined_writes_nothing", "[${nosuch}]", "[]", {}},
    {"array_and_hash", "${a} ${h}", "[ARRAY] [HASH]", {}},
    {"index", "${a[1]}${a[0]}", "21", {}},
    {"index_by_reference", "${a[${i}]}", "2", {}},
    {"index_expression", "${a[1+0]}", "2", {}},
    {"index_beyond_end", "[${a[5]}]", "[]", {}},
    {"hash_not_by_bracket", "[${h[b]}]${h.b}", "[]1", {}},
    {"builtin_version", "${VERSION} ${template_version}", "1.31 1.31", {}},
    {"escapes", "\\$\\{name\\} \\@if \\{", "${name} @if {", {}},
    {"escaped_dollar_leaves_brace", "\\${x}", "$x",
     {"Syntax error at line 1 near <openbrace> '{'", "Syntax error at line 1 near <closebrace> '}'"}},
    {"joinline", "a\\\nb", "ab", {}},
    {"comment_line", "a\n@# gone\nb", "a\nb", {}},
    {"at_markers", "a   @<b@>   \n  c", "abc", {}},
    {"nul_ends_rendering", std::string("ab \0cd", 6), "ab ", {}},
};
// The prefix must differ for each table, because all of them instantiate the same RenderTable
// suite. A table without such a line is never run.
INSTANTIATE_TEST_SUITE_P(Names, RenderTable, ::testing::ValuesIn(kNames), caseName);

// Comparisons group from the left and yield 0 or 1: 3 > 2 > 1 is (1) > 1, so 0. Division truncates
// toward zero, so -7 / 2 is -3 and -7 % 3 is -1, and a zero divisor gives 0 with no error. The
// smallest 64-bit number is built by subtraction because its magnitude does not fit a signed
// literal; dividing it by -1 would be undefined in plain C++, so the expected result is the
// wrapped value. When parsing stops early, the unread rest is written as text, such as " 1)".
const RenderCase kExpressions[] = {
    {"precedence", "@if(1 + 2 * 3 == 7) {yes}", "yes", {}},
    {"parentheses", "@eval((1 + 2) * 3)", "9", {}},
    {"division_truncates", "@eval(7 / 2) @eval(-7 / 2) @eval(-7 % 3)", "3 -3 -1", {}},
    {"relational_left_assoc", "@eval(1 < 2 < 3)@eval(3 > 2 > 1)", "10", {}},
    {"texts_compare_as_numbers", "@eval('abc' == 'abd')@eval('a' == 'a')", "01", {}},
    {"unary", "@eval(!'')@eval(!'x') @eval(-'5') @eval(+'007')", "10 -5 7", {}},
    {"logical", "@eval(1 && 0)@eval(1 || 0)@eval(1 ^^ 1)@eval(0 ^^ 2)", "0101", {}},
    {"undefined_is_empty", "@eval(nosuchname + 1)", "1", {}},
    {"array_left_operand_fails", "@eval(a + 1)", " 1)",
     {"Syntax error, expected comma or close parenthesis at line 1 near <operator> '+'"}},
    {"array_right_operand_is_zero", "@eval(1 + a)", "1", {}},
    {"lone_equals", "@eval(1 = 2)", "1", {}},
    {"division_by_zero", "@eval(7 / 0)@eval(7 % 0)", "00", {}},
    {"most_negative_by_minus_one", "@eval((0 - 9223372036854775807 - 1) / -1) @eval((0 - 9223372036854775807 - 1) % -1)",
     "-9223372036854775808 0", {}},
    {"wraparound", "@eval(9223372036854775807 + 1)", "-9223372036854775808", {}},
    {"dollar_is_not_a_name", "@eval($x)", ")",
     {"Syntax error, expected comma or close parenthesis at line 1 near <id> 'x'"}},
    {"missing_close_paren", "@eval((1 2))", "))",
     {"Syntax error, expected ) at line 1",
      "Syntax error, expected comma or close parenthesis at line 1 near <integer> '2'"}},
    {"trailing_comma", "@concat('a', 'b',)", "ab", {}},
    {"reference_in_expression", "@eval(${a[1]} * 10)", "20", {}},
};
INSTANTIATE_TEST_SUITE_P(Expressions, RenderTable, ::testing::ValuesIn(kExpressions), caseName);

// A wrong argument usually reports an error and still gives a result from the usable ones: @sum(1,
// h) is 1. @avg uses integer division, so (1 + 2) / 2 is 1 and (-3 + 2) / 2 is 0, and it accepts a
// hash silently. For @substr a start equal to the length gives empty text and a start beyond it
// throws; that expected message is libstdc++ wording, so the row depends on the standard library.
// Huge widths and counts are refused, but a zero or negative repeat count is just empty. @uc
// leaves non-ASCII bytes alone.
const RenderCase kFunctions[] = {
    {"sum", "@sum(1, 2, 3) @sum(-5, 3) @sum()", "6 -2 0", {}},
    {"sum_array", "@sum(1, a)", "4", {}},
    {"sum_hash_is_error", "@sum(1, h)", "1", {"Error reported by function @sum() at line 1"}},
    {"avg", "@avg(1, 2) @avg(-3, 2) @avg() @avg(h)", "1 0 0 0", {}},
    {"length", "@length('abc')", "3", {}},
    {"length_wrong_count", "@length()@length('a', 'b')", "00",
     {"Error reported by function @length() at line 1", "Error reported by function @length() at line 1"}},
    {"substr", "@substr('hello', 1, 3) @substr('hello', 1, -1) [@substr('hello', 5)]", "ell ello []", {}},
    {"substr_beyond_end", "@substr('hello', 6)", "",
     {"EXCEPTION caused by function @substr():basic_string::substr: __pos (which is 6) > this->size() (which is 5) "
      "at line 1"}},
    {"substr_extra_argument", "@substr('hello', 1, 1, 1)", "e", {"Error reported by function @substr() at line 1"}},
    {"pad", "[@lpad('ab', 5)][@rpad('ab', 5)][@lpad('ab', 2)]", "[   ab][ab   ][ab]", {}},
    {"pad_negative_width_refused", "[@lpad('ab', -1)][@rpad('ab', -3)]", "[][]",
     {"Error reported by function @lpad() at line 1", "Error reported by function @rpad() at line 1"}},
    {"pad_huge_width_refused", "[@lpad('ab', 2000000000)]", "[]", {"Error reported by function @lpad() at line 1"}},
    {"repeat", "@repeat('ab', 3)[@repeat('ab', 0)][@repeat('ab', -2)]", "ababab[][]", {}},
    {"repeat_huge_count_refused", "[@repeat('ab', 2000000000)]", "[]",
     {"Error reported by function @repeat() at line 1"}},
    {"case", "@uc('a\xc3\xa9z') @lc('ABC')", "A\xc3\xa9Z abc", {}},
    {"uc_extra_argument", "@uc('a', 'b')", "A", {"Error reported by function @uc() at line 1"}},
    {"concat_skips_hash", "@concat('a', h, 'b')", "ab", {"Error reported by function @concat() at line 1"}},
    {"eval_is_concat", "@eval(1 + 1, 'x')", "2x", {}},
    {"html_escapes_markup_and_quotes", "@html('<a href=\"x\">&</a>')", "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;", {}},
    {"html_joins_arguments", "@html('<', 'b')[@html()]", "&lt;b[]", {}},
    {"html_refuses_hash", "[@html(h)]", "[]", {"Error reported by function @html() at line 1"}},
    {"urlencode_component", "@urlencode('a b&c=d/\xc3\xa9-._~')", "a%20b%26c%3Dd%2F%C3%A9-._~", {}},
    {"urlencode_refuses_hash", "[@urlencode(h)]", "[]", {"Error reported by function @urlencode() at line 1"}},
};
INSTANTIATE_TEST_SUITE_P(Functions, RenderTable, ::testing::ValuesIn(kFunctions), caseName);

// Several rows chain calls, so read the output one digit per call: kinds gives 0, 1, 1, 1, 0.
// Surplus arguments only warn and the leading ones are still used, while a missing or non-scalar
// one is an error; @compare('a') nevertheless writes -1, and @compare() writes nothing. Random
// results are tested only where they are fixed: the bounds 1, -1 and 0 all give 0, and rand_array
// checks just that the number is not negative.
const RenderCase kValueKeywords[] = {
    {"size", "@size(three, h, 'x', '')", "10", {}},
    {"size_none", "@size()", "0", {}},
    {"empty", "@empty()@empty('')@empty('x')", "110", {}},
    {"empty_of_array", "[@empty(a)]", "[]", {"Error: Expected scalar expression at line 1"}},
    {"empty_extra", "@empty('', 'x')", "1", {"Warning: @empty takes one argument at line 1"}},
    {"kinds", "@isarray()@isarray(a)@ishash(h)@isscalar(s)@isscalar(a)", "01110", {}},
    {"kinds_extra", "@isarray(a, h)@ishash(h, h)@isscalar(s, s)", "111",
     {"Warning: @isarray ignoring extra parameters at line 1", "Warning: @ishash ignoring extra parameters at line 1",
      "Warning: @isscalar ignoring extra parameters at line 1"}},
    {"compare", "@compare('a', 'b') @comp('b', 'b') @strcmp('b', 'a')", "-1 0 1", {}},
    {"compare_one", "@compare('a')", "-1", {"Error: @compare takes two parameters at line 1"}},
    {"compare_none", "[@compare()]", "[]", {"Error: @compare takes two parameters at line 1"}},
    {"compare_extra", "@compare('a', 'b', 'c')", "-1", {"Warning: @compare ignoring extra parameter(s) at line 1"}},
    {"compare_array", "[@compare(a, 'b')]", "[]", {"Error: Expected scalar expression at line 1"}},
    {"rand_bounds", "@rand(1)@rand(-1)@rand(0)", "000", {}},
    {"rand_extra", "@rand(1, 2)", "0", {"Warning: @rand takes zero or one arguments at line 1"}},
    {"rand_array", "@eval(@rand(a) >= 0)", "1", {"Error: Expected scalar expression at line 1"}},
};
INSTANTIATE_TEST_SUITE_P(ValueKeywords, RenderTable, ::testing::ValuesIn(kValueKeywords), caseName);

// Whitespace after a block's closing brace is swallowed, newline included, so "{A} tail" gives
// "Atail". If a condition cannot be parsed, its block is no longer a block: the body is written
// and both braces are reported. A lone empty text gives @foreach no pass, but two give two. The
// loop variable outlives the loop, so foreach_flattens_arrays ends with an extra 5. @next inside
// an @if lets that block finish, writing " X", and then skips the rest of the loop body, so ${x}
// is never written.
const RenderCase kControl[] = {
    {"if_else", "@if(0) {A} @else {B}", "B", {}},
    {"elsif_chain", "@if(0) {A} @elsif(1) {B} @elsif(1) {C} @else {D}", "B", {}},
    {"if_no_else_rest_rendered", "@if(1) {A} tail", "Atail", {}},
    {"if_false_keeps_next_line", "@if(0) {A}\nnext", "next", {}},
    {"if_extra_values_warn", "@if(1, 0) {x}", "x", {"Warning: extra parameters ignored at line 1"}},
    {"if_empty_condition", "@if() {x}", " x",
     {"Syntax error, expected expression at line 1", "Syntax error at line 1 near <openbrace> '{'",
      "Syntax error at line 1 near <closebrace> '}'"}},
    {"if_array_condition", "@if(a) {x}", " x",
     {"Error: Excpected scalar expression at line 1", "Syntax error at line 1 near <openbrace> '{'",
      "Syntax error at line 1 near <closebrace> '}'"}},
    {"if_without_brace", "@if(1) x", "",
     {"Expected open brace '{' at line 1 near <id> 'x'", "Unexpected end of file at line 1"}},
    {"if_without_parenthesis", "@if 1", "",
     {"Syntax error, parameters must be enclosed in parenthesis at line 1 near <integer> '1'"}},
    {"foreach_lone_empty", "@foreach x ('') {[${x}]}", "", {}},
    {"foreach_two_empty", "@foreach x ('', '') {[${x}]}", "[][]", {}},
    {"foreach_flattens_arrays", "@foreach x (a, 5) {${x},}${x}", "1,2,5,5", {}},
    {"foreach_reference_list", "@foreach x (${a}, 5) {${x}}", "125", {}},
    {"foreach_empty_array", "@foreach x (e) {X}", "", {}},
    {"foreach_default_name", "@foreach (three) {${.}}", "xyz", {}},
    {"foreach_next_in_if", "@foreach x (three) {@if(1) {@next X}${x}}", " X X X", {}},
    {"foreach_last", "@foreach x (three) {${x}@last}after", "xafter", {}},
    {"foreach_next_direct", "@foreach x (three) {${x}@next!}.", "xyz.", {}},
    {"while_false", "@while(0) {X}", "", {}},
    {"while_counts", "@set(n, 0)@while(n < 3) {@set(n, n + 1)${n}}", "123", {}},
    {"while_last", "@set(n, 0)@while(1) {@set(n, n + 1)@if(n == 2) {@last}${n}}after", "1after", {}},
    {"while_unterminated", "@while(1) {", "", {"Unexpected end of file at line 1"}},
    {"next_outside_loop", "@next", "", {"Syntax error at line 1 near <next> '@next'"}},
    {"stray_brace", "x{y", "xy", {"Syntax error at line 1 near <openbrace> '{'"}},
    {"stray_close_brace_keeps_whitespace", "a\n}  \nb", "a\nb", {"Syntax error at line 2 near <closebrace> '}  \n'"}},
    {"else_alone", "@else", "", {"Syntax error at line 1 near <else> '@else'"}},
};
INSTANTIATE_TEST_SUITE_P(Control, RenderTable, ::testing::ValuesIn(kControl), caseName);

const RenderCase kIncludes[] = {
    {"include", "@include('inc.tpt')!", "Hi Ann!", {}, {{"inc.tpt", "Hi ${name}"}}},
    {"include_subdirectory", "@include('sub/inc.tpt')", "deep", {}, {{"sub/inc.tpt", "deep"}}},
    {"include_missing", "\n\n@include(\n'missing'\n)", "\n\n", {"File Error: Could not read missing at line 5"}},
    {"include_errors_keep_file_lines", "@include('bad.tpt')", "a\n",
     {"Syntax error at line 2 near <closebrace> '}'"}, {{"bad.tpt", "a\n}"}}},
    {"include_parent_refused", "@include('../inc.tpt')", "", {"File Error: Could not read ../inc.tpt at line 1"},
     {{"inc.tpt", "x"}}},
    {"include_absolute_refused", "@include('/etc/passwd')", "", {"File Error: Could not read /etc/passwd at line 1"},
     {{"inc.tpt", "x"}}},
    {"include_macro_definition", "@include('m.tpt')@m(1)", "<1>", {}, {{"m.tpt", "@macro(m, x) {<${x}>}"}}},
    {"include_sets_symbols", "@include('set.tpt')${v}", "7", {}, {{"set.tpt", "@set(v, 7)"}}},
    {"include_wrong_count", "@include()", "", {"Error: @include takes exactly 1 parameter at line 1"}},
    {"include_not_string", "@include(a)", "", {"Error: @include excpects string at line 1"}},
    {"includetext", "@includetext('raw.txt')", "${name} @if {", {}, {{"raw.txt", "${name} @if {"}}},
    {"includetext_errors", "@includetext(a)@includetext()@includetext('none')", "",
     {"Error: @include excpects string at line 1", "Error: @includetext takes exactly 1 parameter at line 1",
      "File Error: Could not read none at line 1"}},
    {"using", "@using('x')ok", "ok", {}},
    {"using_errors", "@using()@using(a)", "",
     {"Error: @using takes exactly 1 parameter at line 1", "Error: @using excpects string at line 1"}},
    {"self_include_is_bounded", "@include('self.tpt')", std::string(64, 'x'),
     {"Error: templates nested deeper than 64 levels at line 1"}, {{"self.tpt", "x@include('self.tpt')"}}},
};
INSTANTIATE_TEST_SUITE_P(Includes, RenderTable, ::testing::ValuesIn(kIncludes), caseName);

// Parameters are bound for the call only: an existing symbol gets its old value back and a new one
// is removed, which the @setif proves because it does not create missing names. Other changes made
// by the body persist. Missing arguments are empty and surplus ones ignored. The body's output can
// serve as a number: @m(4) writes "44", and 44 + 1 is 45. Syntax errors in a body are not
// reported, but the nesting limit is. Built-in functions take precedence over macros of the same
// name.
const RenderCase kMacros[] = {
    {"macro_call", "@macro(m, x) {x=${x}}@m(1) @m() @m(1, 2)", "x=1 x= x=1", {}},
    {"macro_restores_parameters", "@set(x, 'old')@macro(m, x) {${x}}@m(1)${x}", "1old", {}},
    {"macro_removes_new_parameters", "@macro(m, y) {${y}}@m(1)[${y}]@setif(y, 2)[${y}]", "1[][]", {}},
    {"macro_keeps_other_changes", "@macro(m) {@set(g, 5)}@m()${g}", "5", {}},
    {"macro_errors_not_reported", "@macro(m) {a@next b}@m()", "a b", {}},
    {"macro_in_expression", "@macro(m, x) {${x}${x}}@eval(@m(4) + 1)", "45", {}},
    {"macro_in_block_refused", "@if(1) {@macro(m) {x}}", "(m) x",
     {"Macro may not be defined in sub-block at line 1", "Syntax error at line 1 near <openbrace> '{'",
      "Syntax error at line 1 near <closebrace> '}'"}},
    {"undefined_macro", "@undefined_name(1)", "", {"Undefined macro: @undefined_name at line 1"}},
    {"macro_no_parenthesis", "@macro x", "", {"Expected macro declaration at line 1"}},
    {"macro_no_name", "@macro(1)", ")", {"Macro requires name parameter at line 1"}},
    {"macro_bad_parameter", "@macro(m, 1)", ")", {"Syntax error, expected identifier at line 1 near <integer> '1'"}},
    {"macro_parameter_with_index", "@macro(m, x[1])", ")",
     {"Syntax error, invalid parameter name at line 1 near <id> 'x[1]'"}},
    {"macro_parameter_separator", "@macro(m, x y)", ")",
     {"Syntax error, expected comma or close parenthesis at line 1 near <id> 'y'"}},
    {"macro_close_parenthesis", "@macro(m x)", ")", {"Expected close parenthesis at line 1 near <id> 'x'"}},
    {"macro_end_of_file", "@macro(m", "", {"Unexpected end of file at line 1"}},
    {"macro_no_body", "@macro(m)", "", {"Expected macro body {} at line 1"}},
    {"recursive_macro_is_bounded", "@macro(r) {@r()}@r()", "",
     {"Error: templates nested deeper than 64 levels at line 1"}},
    {"function_wins_over_macro", "@macro(uc, x) {macro}@uc('a')", "A", {}},
};
INSTANTIATE_TEST_SUITE_P(Macros, RenderTable, ::testing::ValuesIn(kMacros), caseName);

// @push adds one element per call: after pushing 1 and then 2, 3 the list is [1, [2, 3]], hence
// size 2 and l[1][1] equal to 3. @setif fills only a symbol that exists and is empty. Setting g[2]
// creates positions 0 and 1 without values; popping one warns but still removes it, leaving size
// 1. The highest index is 65535. @unset leaves an empty scalar rather than no symbol. A target
// written ${name} means the symbol name itself, not one called Ann.
const RenderCase kSymbolStatements[] = {
    {"set_empty", "@set(v)@isscalar(v)[${v}]", "1[]", {}},
    {"set_one", "@set(v, 1)${v}", "1", {}},
    {"set_many", "@set(v, 1, 2)@isarray(v)@size(v)${v[1]}", "122", {}},
    {"set_path", "@set(p.q[1].r, 'x')${p.q[1].r}@size(p.q)", "x2", {}},
    {"set_index_limit", "@set(g[65535], 1)@size(g)", "65536", {}},
    {"set_index_too_large", "@set(g[65536], 1)", "", {"Invalid symbol at line 1"}},
    {"setif", "@setif(s, 5)${s} @set(z, '')@setif(z, 5)${z} @setif(nosuch, 5)[${nosuch}]", "abc 5 []", {}},
    {"push", "@push(l, 1)@push(l, 2, 3)@size(l)@isarray(l[1])${l[1][1]}", "213", {}},
    {"push_onto_scalar", "@push(s)@isarray(s)@size(s)", "11", {}},
    {"pop", "@pop(d, three)${d}@size(three)", "z2", {}},
    {"pop_scalar", "@pop(d, s)[${d}]", "[]", {"Second parameter must be an array at line 1"}},
    {"pop_empty_array", "@pop(d, e)[${d}]@size(e)", "[]0", {"Warning: @pop on an empty array at line 1"}},
    {"pop_absent_position", "@set(g[2], 'c')@pop(d, g)${d}@pop(d, g)[${d}]@size(g)", "c[]1",
     {"Warning: @pop of a position that holds no value at line 1"}},
    {"pop_wrong_count", "@pop(d)", "", {"@pop takes destination and array parameters at line 1"}},
    {"keys", "@keys(k, h)@foreach x (k) {${x}}", "Bab", {}},
    {"keys_not_hash", "@keys(k, s)@size(k)", "0", {"Expected hash as second argument at line 1"}},
    {"keys_wrong_count", "@keys(k)", "", {"@keys takes two arguments at line 1"}},
    {"unset", "@unset(s)[${s}]@isscalar(s)", "[]1", {}},
    {"unset_extra", "@unset(s, 1)[${s}]", "[]", {"Warning: @unset takes only an id parameter at line 1"}},
    {"set_needs_id", "@set(1)", ")", {"Syntax error, expected id at line 1 near <integer> '1'"}},
    {"set_through_reference", "@set(${name}, 'x')${name}", "x", {}},
    // A value holding its own target is stored as a copy; no reference cycle (leak) remains.
    {"set_into_own_element", "@set(c.x, 1)@set(c.x, c, c)@isarray(c.x)@ishash(c.x[0])${c.x[0].x}", "111", {}},
    {"push_into_own_element", "@set(c.x, 1)@push(c.x, c)${c.x[0].x}@size(c.x[0].x)", "[ARRAY]0", {}},
    {"foreach_into_own_element", "@set(c.x, 1)@foreach c.x (c) {}@ishash(c.x)${c.x.x}", "11", {}},
    {"set_through_rendered_name", "@set(v${i}, 'x')${v1}", "x", {}},
};
INSTANTIATE_TEST_SUITE_P(SymbolStatements, RenderTable, ::testing::ValuesIn(kSymbolStatements), caseName);

}  // namespace
