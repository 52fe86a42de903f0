/*
 * Pairs a piece of template text with its kind and its position in the source. The kind's type is
 * a template parameter, which TokenType fills with TokenTypes.
 */
#pragma once

// One lexical token of the template language and the token kinds.

#include <string>

namespace TPT {

// The values are written out and leave gaps at 5 and 18, so a kind added in a gap does not
// renumber the others.
enum TokenTypes {
    token_error = 0,
    token_eof = 1,
    token_id = 2,
    token_usermacro = 3,
    token_integer = 4,
    token_string = 6,
    token_text = 7,
    token_comment = 8,
    token_whitespace = 9,
    token_joinline = 10,
    token_escape = 11,
    token_openbrace = 12,
    token_closebrace = 13,
    token_openparen = 14,
    token_closeparen = 15,
    token_comma = 16,
    token_quote = 17,
    token_operator = 19,
    token_relop = 20,
    token_include = 21,
    token_includetext = 22,
    token_using = 23,
    token_set = 24,
    token_setif = 25,
    token_push = 26,
    token_pop = 27,
    token_unset = 28,
    token_keys = 29,
    token_macro = 30,
    token_foreach = 31,
    token_while = 32,
    token_next = 33,
    token_last = 34,
    token_if = 35,
    token_else = 36,
    token_elsif = 37,
    token_compare = 38,
    token_empty = 39,
    token_size = 40,
    token_rand = 41,
    token_isscalar = 42,
    token_isarray = 43,
    token_ishash = 44,
};

template <class T>
class Token {
public:
    Token() = default;
    // The column comes before the line, and both are unsigned, so swapped arguments compile
    // without complaint.
    Token(T t, std::string v, unsigned int col = 0, unsigned int line = 0)
        : type(t), value(std::move(v)), column(col), lineno(line) {}

    // Zero is token_error for TokenTypes, so a default-made token cannot pass for the end of
    // input.
    T type = T(0);
    std::string value;
    unsigned int column = 0;
    unsigned int lineno = 0;
};

typedef Token<TokenTypes> TokenType;

// The kind's name ("id", "text", ...); "undefined" for kinds without one.
const char* toktypestr(const TokenType& token);
const char* toktypestr(TokenTypes type);

}  // namespace TPT
