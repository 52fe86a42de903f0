// The lexical surface: loose and strict tokens, names, strings, comments, switches, braces,
// blocks and the source buffer.

#include <gtest/gtest.h>

#include <sstream>

#include "tpt/tptexception.h"
#include "tpt_test_util.h"

using tpttest::tokens;
using V = std::vector<std::string>;

namespace {

struct LexCase {
    // Becomes the end of the test's name through the generator below, so it must be unique and
    // hold nothing but letters, digits and underscores.
    const char* name;
    // A std::string and not a plain pointer, so that a case can hold a NUL byte:
    // std::string("a\0b", 3) keeps all three.
    std::string text;
    // With true the text is read as an expression, so that 12.5 gives integer:12 and id:.5; with
    // false it is read as template text.
    bool strict;
    // Each entry is a token's type, a colon and its value. Nothing after the colon, as in
    // "whitespace:", stands for a token with an empty value.
    V expected;
};

class LexTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexTable, Tokens) { EXPECT_EQ(tokens(GetParam().text, GetParam().strict), GetParam().expected); }

// Mind the two levels of escapes: "\\n" gives the lexer a backslash and an n, "\n" a real line
// end. An unclosed string becomes an error token at its line end and lexing goes on, so 'ab, line
// end, cd' gives error:ab, id:cd and an empty error for the last quote, which opens a new string.
const LexCase kLexCases[] = {
    {"loose_reference", "Hello ${name}!", false, {"text:Hello", "whitespace: ", "id:${name}", "text:!"}},
    {"loose_at_macro", "a@b", false, {"text:a", "usermacro:@b"}},
    {"loose_lone_at", "x @ y", false, {"text:x", "whitespace: ", "text:@", "whitespace: ", "text:y"}},
    {"loose_escape_dollar", "\\$", false, {"escape:$"}},
    {"loose_escape_n", "\\n", false, {"escape:n"}},
    {"string_escape_n", "\"a\\nb\"", true, {"string:a\nb"}},
    {"strict_expression", "x == 1 && y != 2", true,
     {"id:x", "relop:==", "integer:1", "operator:&&", "id:y", "relop:!=", "integer:2"}},
    {"strict_relop", "a<=b", true, {"id:a", "relop:<=", "id:b"}},
    {"strict_operators", "+-*/%!||^^,()", true,
     {"operator:+", "operator:-", "operator:*", "operator:/", "operator:%", "operator:!", "operator:||",
      "operator:^^", "comma:,", "openparen:(", "closeparen:)"}},
    {"strict_single_amp_is_error", "a & b", true, {"id:a", "error:&", "id:b"}},
    {"strict_no_fractions", "12.5", true, {"integer:12", "id:.5"}},
    {"sq_string_escaped_quote", "'it\\'s'", true, {"string:it's"}},
    {"string_cut_by_line_end", "'ab\ncd'", true, {"error:ab", "id:cd", "error:"}},
    {"reserved_if", "@if", false, {"if:@if"}},
    {"reserved_prefix_is_macro", "@iffy", false, {"usermacro:@iffy"}},
    {"compare_spellings", "@compare@comp@strcmp", false, {"undefined:@compare", "undefined:@comp", "undefined:@strcmp"}},
    {"case_sensitive", "@Set", false, {"usermacro:@Set"}},
    {"ignoreindent", "@ignoreindent\n    text", false, {"comment:@ignoreindent", "whitespace:\n", "whitespace:", "text:text"}},
    {"ignoreblankline", "@ignoreblankline\n\nx", false, {"comment:@ignoreblankline", "whitespace:\n", "whitespace:", "text:x"}},
    {"comment_whole_line", "@# note\nx", false, {"comment:@# note\n", "text:x"}},
    {"comment_after_text", "a @# note\nx", false, {"text:a", "comment:@# note", "whitespace:\n", "text:x"}},
    {"comment_backslash_line_end", "x@# c\\\ny", false, {"text:x", "comment:@# c", "joinline:\n", "text:y"}},
    {"shebang", "#!/bin/tpt\nx", false, {"comment:", "text:x"}},
    {"hash_not_shebang", "#x", false, {"text:#x"}},
    {"brace_swallows_line_end", "{   \nx", false, {"openbrace:{   \n", "text:x"}},
    {"brace_swallows_comment", "} @# c\nx", false, {"closebrace:} @# c\n", "text:x"}},
    {"crlf_one_line_end", "a\r\nb\rc", false, {"text:a", "whitespace:\r\n", "text:b", "whitespace:\r", "text:c"}},
    {"nested_reference", "${a[${i}]}", false, {"id:${a[${i}]}"}},
    {"indexed_reference", "${list[0].name} ${m[1][2]}", false,
     {"id:${list[0].name}", "whitespace: ", "id:${m[1][2]}"}},
    {"empty_reference", "${}", false, {"id:${}"}},
    {"broken_reference", "${a b}", false, {"error:${a", "whitespace: ", "text:b", "closebrace:}"}},
    {"unclosed_reference", "${a", false, {"error:${a"}},
    {"lone_dollar", "$x", true, {"text:$", "id:x"}},
    {"at_less_removes_run", "a  @<b", false, {"text:a", "whitespace:", "text:b"}},
    {"at_greater_removes_following", "a@>  \n  b", false, {"text:a", "whitespace:", "text:b"}},
    {"joinline", "a\\\nb", false, {"text:a", "joinline:\n", "text:b"}},
    {"trailing_backslash", "a\\", false, {"text:a", "escape:"}},
    {"nul_inside_text_is_dropped", std::string("a\0b", 3), false, {"text:a", "text:b"}},
    {"nul_starting_token_is_eof", std::string("a \0b", 4), false, {"text:a", "whitespace: "}},
    {"switch_word_prefixed", "@tpt_ignoreindent", false, {"comment:@tpt_ignoreindent"}},
};

INSTANTIATE_TEST_SUITE_P(Lexer, LexTable, ::testing::ValuesIn(kLexCases),
                         [](const ::testing::TestParamInfo<LexCase>& i) { return std::string(i.param.name); });

TEST(Lexer, LinesAndColumns) {
    std::string text = "ab\n  ${x}\n{\n}";
    TPT::Buffer b(text.data(), text.size());
    TPT::Lex lex(b);
    TPT::TokenType t = lex.getloosetoken();
    EXPECT_EQ(t.lineno, 1u);
    EXPECT_EQ(t.column, 1u);
    lex.getloosetoken();  // line end
    t = lex.getloosetoken();
    EXPECT_EQ(t.type, TPT::token_whitespace);
    EXPECT_EQ(t.column, 1u);
    EXPECT_EQ(t.lineno, 2u);
    t = lex.getloosetoken();
    EXPECT_EQ(t.value, "${x}");
    EXPECT_EQ(t.column, 3u);
    // Drops the line end after ${x}. It is a token of its own, unlike the one after the brace,
    // which belongs to the brace token.
    lex.getloosetoken();
    t = lex.getloosetoken();
    EXPECT_EQ(t.type, TPT::token_openbrace);
    EXPECT_EQ(t.lineno, 3u);
    EXPECT_EQ(lex.getlineno(), 4u);  // the brace swallowed its line end
}

// The shebang line is one token together with its line end. That line end must still be counted,
// or each later position would be one line too low.
TEST(Lexer, ShebangCountsItsLine) {
    std::string text = "#!x\n}";
    TPT::Buffer b(text.data(), text.size());
    TPT::Lex lex(b);
    lex.getloosetoken();
    EXPECT_EQ(lex.getloosetoken().lineno, 2u);
}

// ignoreblock() returns false when it has skipped a block, and true when there is none or it never
// ends. Inner braces are matched, so the first block ends at the second closing brace, and the
// blank after it is skipped too.
TEST(Lexer, IgnoreBlock) {
    std::string text = " {a{b}c} rest";
    TPT::Buffer b(text.data(), text.size());
    TPT::Lex lex(b);
    EXPECT_FALSE(lex.ignoreblock());
    EXPECT_EQ(tpttest::show(lex.getloosetoken()), "text:rest");

    std::string text2 = " rest";
    TPT::Buffer b2(text2.data(), text2.size());
    TPT::Lex lex2(b2);
    EXPECT_TRUE(lex2.ignoreblock());
    // The leading blank is consumed but the 'r' is not, so the next token is still whole.
    EXPECT_EQ(lex2.index(), 1u);
    EXPECT_EQ(tpttest::show(lex2.getloosetoken()), "text:rest");

    std::string text3 = " {never closed";
    TPT::Buffer b3(text3.data(), text3.size());
    TPT::Lex lex3(b3);
    EXPECT_TRUE(lex3.ignoreblock());
    // The search for the missing brace has used up the whole input.
    EXPECT_FALSE(static_cast<bool>(b3));
}

// The body comes back as written, with its braces, its backslashes and the blank after the closing
// brace, so that the joined line and the escaped dollar keep their meaning when the text is lexed
// again.
TEST(Lexer, GetBlockKeepsWrittenForm) {
    std::string text = " {a\\\nb \\$ {c}} tail";
    TPT::Buffer b(text.data(), text.size());
    TPT::Lex lex(b);
    std::string body;
    unsigned int line = 0;
    EXPECT_FALSE(lex.getblock(body, line));
    EXPECT_EQ(body, "{a\\\nb \\$ {c}} ");
    EXPECT_EQ(line, 1u);

    std::string text2 = "  none";
    TPT::Buffer b2(text2.data(), text2.size());
    TPT::Lex lex2(b2);
    EXPECT_TRUE(lex2.getblock(body, line));
    EXPECT_EQ(tpttest::show(lex2.getloosetoken()), "text:none");
}

TEST(Buffer, FileOfTenThousandBytes) {
    tpttest::TempDir dir;
    std::string content(10000, 'x');
    // The last byte differs from the others, so that reading index 9999 proves the position and
    // not just the length.
    content[9999] = 'z';
    std::string path = tpttest::writeFile(dir, "big", content);
    TPT::Buffer b(path.c_str());
    EXPECT_TRUE(b.opened());
    std::string read;
    while (b) read += b.getnextchar();
    EXPECT_EQ(read, content);
    EXPECT_EQ(b.size(), 10000u);
    EXPECT_FALSE(b.seek(0));
    // seek() returns true on failure. The position just past the last byte is refused, although
    // reading to the end has led there.
    EXPECT_TRUE(b.seek(10000));
    EXPECT_EQ(b[9999], 'z');
    EXPECT_THROW(b[10000], TPT::tptexception);
    // EXPECT_THROW looks at the type alone, so the access is repeated to compare the message.
    // Should nothing be thrown, the line above has already failed.
    try {
        b[10000];
    } catch (const TPT::tptexception& e) {
        EXPECT_STREQ(e.what(), "Index out of bounds");
    }
}

TEST(Buffer, MissingFileAndStreams) {
    TPT::Buffer missing("/nonexistent/telvo/file");
    EXPECT_FALSE(missing.opened());
    EXPECT_FALSE(static_cast<bool>(missing));

    std::istringstream in("abc");
    TPT::Buffer s(&in);
    EXPECT_STREQ(s.getname(), "<stream>");
    EXPECT_EQ(s.getnextchar(), 'a');
    // unget() returns true on failure: the first call steps back over 'a' to offset 0, the second
    // has nothing left to give back.
    EXPECT_FALSE(s.unget());
    EXPECT_EQ(s.offset(), 0u);
    EXPECT_TRUE(s.unget());

    // Positions count from 0 whatever has been read from s, so 1 to 3 of "abc" gives 'b' and 'c'
    // and is then used up.
    TPT::Buffer sub(s, 1, 3);
    EXPECT_STREQ(sub.getname(), "<buffer>");
    EXPECT_EQ(sub.getnextchar(), 'b');
    EXPECT_EQ(sub.getnextchar(), 'c');
    EXPECT_FALSE(static_cast<bool>(sub));
}

TEST(Lexer, TypeNames) {
    EXPECT_STREQ(TPT::toktypestr(TPT::token_closebrace), "closebrace");
    // Some token types have no name of their own and show as "undefined", which is also what the
    // table above expects for @compare.
    EXPECT_STREQ(TPT::toktypestr(TPT::token_push), "undefined");
    EXPECT_STREQ(TPT::toktypestr(TPT::token_rand), "rand");
    EXPECT_STREQ(TPT::toktypestr(TPT::token_ishash), "undefined");
}

}  // namespace
