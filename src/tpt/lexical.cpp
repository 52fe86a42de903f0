/*
 * Cuts template text from a Buffer into tokens, one per call. The loose and strict entry points
 * both rest on getspecialtoken, which picks a kind from the first character and hands over to a
 * helper; loose mode gathers plain runs into text first, strict mode drops white space and
 * comments. Helpers start after that first character and give back one that belongs to the next
 * token. Line and column are counted here, not in the buffer, and several layout rules test for a
 * token starting at column 1. Brace blocks are skipped or captured by running loose tokens until
 * the braces balance.
 */
#include "tpt/lexical.h"

#include <cstring>

#include "tpt/work.h"

namespace TPT {

namespace {

// Bytes 0x80-0xFF belong to no class.
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// A dot is part of a name, so "a.b" is one id token and "@set.x" is looked up as the single word
// "set.x", which is not reserved.
bool isIdChar(char c) { return isLetter(c) || isDigit(c) || c == '.' || c == '_'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
// These bytes stop a run of plain text, and getspecialtoken has a case for each of them. Quotes,
// digits, commas and parentheses are not listed, so loose mode leaves them as ordinary text.
bool endsRawText(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '$' || c == '@' || c == '\\' || c == '{' ||
           c == '}';
}

// Bracketed names inside names deeper than this become error tokens.
constexpr unsigned int kMaxNameDepth = 128;

// The index is the numeric value of the token type, so the order here has to follow the
// enumeration. A null slot stands for a type without a name and keeps the later names in place.
const char* const kTypeNames[] = {
    "error",     "eof",   "id",      "usermacro", "integer", nullptr, "string",   "text",
    "comment",   "whitespace", "joinline", "escape", "openbrace", "closebrace", "openparen", "closeparen",
    "comma",     "quote", nullptr,   "operator",  "relop",   "include", "includetext", "using",
    "set",       "setif", nullptr,   nullptr,     nullptr,   "keys",    "macro",   "foreach",
    "while",     "next",  "last",    "if",        "else",    "elsif",   nullptr,   "empty",
    "size",      "rand",
};

}  // namespace

const char* toktypestr(TokenTypes type) {
    unsigned int i = static_cast<unsigned int>(type);
    // The range test has to come before the lookup. The cast to unsigned turns a negative value
    // into a large one, which the same test catches.
    if (i >= sizeof(kTypeNames) / sizeof(kTypeNames[0]) || kTypeNames[i] == nullptr) return "undefined";
    return kTypeNames[i];
}

const char* toktypestr(const TokenType& token) { return toktypestr(token.type); }

bool Lex::next(char& c) {
    // At the end of the buffer neither c nor a counter changes, so a caller must test the result
    // before it uses c.
    if (!*buffer_) return false;
    ++read_;
    ++column_;
    c = buffer_->getnextchar();
    return true;
}

void Lex::putback() {
    // The column steps back only when Buffer::unget returns false. The line number and read_ are
    // not taken back.
    if (!buffer_->unget()) --column_;
}

void Lex::newline() {
    ++lineno_;
    column_ = 1;
}

// Takes one line end, "\n", "\r" or "\r\n", whose first character is already read. A lone "\r" is
// complete by itself, so the character after it goes back unless it is "\n". The counters are left
// to the caller, which follows up with newline.
bool Lex::getreturn(char first, std::string& out) {
    if (!isLineEnd(first)) return false;
    out += first;
    if (first == '\r') {
        char c;
        if (next(c)) {
            if (c == '\n')
                out += c;
            else
                putback();
        }
    }
    return true;
}

bool Lex::unget(const TokenType& token) {
    // The step back is the length of the token's value, so it reaches the token's start only if
    // the value still equals the source text. A string token, for one, has lost its quotes. The
    // line counter does not move.
    unsigned long n = token.value.size();
    unsigned long pos = buffer_->offset();
    if (n > pos) return true;
    column_ -= static_cast<unsigned int>(n);
    return buffer_->seek(pos - n);
}

void Lex::skipfirstline(TokenType& t) {
    char c;
    while (next(c)) {
        if (c == '\n') break;
    }
    newline();
    t.type = token_comment;
    t.value.clear();
}

TokenType Lex::getloosetoken() {
    TokenType t = start();
    char c;
    if (!next(c) || c == '\0') {
        t.type = token_eof;
        return t;
    }
    // '#' is special only as the very first character and only before '!'. Otherwise it falls
    // through and begins a text token, because endsRawText does not list it.
    if (c == '#' && t.lineno == 1 && t.column == 1) {
        char d;
        if (next(d)) {
            if (d == '!') {
                skipfirstline(t);
                return t;
            }
            putback();
        }
    }
    if (endsRawText(c)) {
        // getspecialtoken takes its own start position and first character. Giving the character
        // back also restores the column, which the column 1 rules depend on.
        putback();
        return getspecialtoken();
    }
    t.type = token_text;
    t.value = c;
    buildrawtext(t);
    return t;
}

TokenType Lex::getstricttoken() {
    for (;;) {
        TokenType t = getspecialtoken();
        if (t.type != token_comment && t.type != token_whitespace) {
            // Only the token handed out carries the extra weight; skipped comments and white space
            // count just the bytes that next has added.
            read_ += t.value.size() * Work::kStrictTokenBytes;
            return t;
        }
    }
}

void Lex::buildrawtext(TokenType& t) {
    char c;
    while (next(c)) {
        if (c == '\0') return;
        if (endsRawText(c)) {
            putback();
            return;
        }
        t.value += c;
    }
}

// Takes digits only. A sign is an operator token of its own, and "1.5" splits into the integer "1"
// and the id ".5", since a dot can start a name.
void Lex::buildnumber(TokenType& t) {
    t.type = token_integer;
    char c;
    while (next(c)) {
        if (!isDigit(c)) {
            putback();
            return;
        }
        t.value += c;
    }
}

void Lex::buildidentifier(std::string& word) {
    char c;
    while (next(c)) {
        if (!isIdChar(c)) {
            putback();
            return;
        }
        word += c;
    }
}

void Lex::getwhitespace(std::string& out) {
    // Unlike the runs in whitespacetoken, this one stops at a line end, which handlebraceignore
    // has to see for itself.
    char c;
    while (next(c)) {
        if (c != ' ' && c != '\t') {
            putback();
            return;
        }
        out += c;
    }
}

// Expects the word without its '@'. The match is exact and case-sensitive, and a word found
// neither in the table nor among the switches below is taken as a user macro call.
TokenTypes Lex::checkreserved(const std::string& w) {
    struct Word {
        const char* word;
        TokenTypes type;
    };
    static const Word words[] = {
        {"include", token_include}, {"includetext", token_includetext}, {"using", token_using},
        {"set", token_set},         {"setif", token_setif},             {"push", token_push},
        {"pop", token_pop},         {"unset", token_unset},             {"keys", token_keys},
        {"macro", token_macro},     {"foreach", token_foreach},         {"while", token_while},
        {"next", token_next},       {"last", token_last},               {"if", token_if},
        {"else", token_else},       {"elsif", token_elsif},             {"compare", token_compare},
        {"comp", token_compare},    {"strcmp", token_compare},          {"empty", token_empty},
        {"size", token_size},       {"rand", token_rand},               {"isscalar", token_isscalar},
        {"isarray", token_isarray}, {"ishash", token_ishash},
    };
    for (const Word& entry : words) {
        if (w == entry.word) return entry.type;
    }
    // The prefix is optional for the four switches but not for the table words, so "tpt_if"
    // becomes a user macro. A switch acts as soon as its word is lexed, even in a block that is
    // only being scanned, and stays set for later tokens.
    const char* plain = w.compare(0, 4, "tpt_") == 0 ? w.c_str() + 4 : w.c_str();
    if (std::strcmp(plain, "ignoreindent") == 0) {
        ignoreindent_ = true;
        return token_comment;
    }
    if (std::strcmp(plain, "noignoreindent") == 0) {
        ignoreindent_ = false;
        return token_comment;
    }
    if (std::strcmp(plain, "ignoreblankline") == 0) {
        ignoreblankline_ = true;
        return token_comment;
    }
    if (std::strcmp(plain, "noignoreblankline") == 0) {
        ignoreblankline_ = false;
        return token_comment;
    }
    return token_usermacro;
}

// The opening quote is already consumed; the closing one is consumed here and not stored. Only the
// same kind of quote closes the string, so "it's" in double quotes needs no escape.
void Lex::getstring(TokenType& t, char quote) {
    t.type = token_string;
    t.value.clear();
    char c;
    for (;;) {
        if (!next(c) || c == '\0') {
            t.type = token_error;
            return;
        }
        if (c == quote) return;
        if (isLineEnd(c)) {
            // The line end stays in the buffer, so the next token handles it and counts the line.
            putback();
            t.type = token_error;
            return;
        }
        if (c == '\\') {
            if (!next(c) || c == '\0') {
                t.type = token_error;
                return;
            }
            switch (c) {
                case 'n': c = '\n'; break;
                case 'a': c = '\a'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                default: break;
            }
        }
        t.value += c;
    }
}

// Appends the rest of a name to t.value, keeping the source spelling. For "a${b}[c.d]" the caller
// has stored "a"; '$' leads through getclosedidname to a nested call that reads "b", and '[' leads
// through getbracketexpr to another that reads "c.d". The result is one id token holding the whole
// text.
void Lex::getidname(TokenType& t) {
    t.type = token_id;
    // This method, getclosedidname and getbracketexpr call each other, so the depth is counted
    // here, where every nested name passes. Each way out must undo the increment, or later names
    // would start with part of the limit used up.
    if (++namedepth_ > kMaxNameDepth) {
        --namedepth_;
        t.type = token_error;
        return;
    }
    char c;
    while (t.type == token_id && next(c)) {
        if (isIdChar(c)) {
            t.value += c;
        } else if (c == '$') {
            t.value += c;
            getclosedidname(t);
            // Inside a name a '$' must open "${...}". The text type that getclosedidname gives for
            // a bare '$' therefore becomes an error.
            if (t.type != token_id) t.type = token_error;
        } else if (c == '[') {
            t.value += c;
            getbracketexpr(t);
            if (t.type != token_id) break;
            // getbracketexpr stops only in front of a ']'.
            next(c);
            t.value += c;
        } else {
            putback();
            break;
        }
    }
    --namedepth_;
}

// Starts after a '$' that is already in t.value. Without a following '{' the '$' is plain text, so
// "$5" gives the text token "$" and leaves the "5" unread.
void Lex::getclosedidname(TokenType& t) {
    char c;
    if (!next(c)) {
        t.type = token_text;
        return;
    }
    if (c != '{') {
        putback();
        t.type = token_text;
        return;
    }
    t.value += c;
    getidname(t);
    if (t.type != token_id) return;
    // The type is set to error in advance, so the end of input and a wrong character both leave it
    // so; only a '}' turns it back into an id.
    t.type = token_error;
    if (!next(c)) return;
    if (c == '}') {
        t.value += c;
        t.type = token_id;
    } else if (c != '\0') {
        putback();
    }
}

// Copies the text between brackets without interpreting it, apart from names, which go through
// getidname so that their own brackets pair up. In "a[b[1]]" the first ']' belongs to b and the
// second to a.
void Lex::getbracketexpr(TokenType& t) {
    char c;
    for (;;) {
        if (!next(c) || c == '\0') {
            t.type = token_error;
            return;
        }
        if (c == ']') {
            putback();
            return;
        }
        if (c == '$') {
            t.value += c;
            getclosedidname(t);
            if (t.type != token_id) {
                t.type = token_error;
                return;
            }
        } else if (isLetter(c) || c == '.' || c == '_') {
            // getidname reads the first letter itself; without the putback the name would lose it.
            putback();
            getidname(t);
            if (t.type != token_id) return;
        } else {
            t.value += c;
        }
    }
}

// A comment that starts at column 1 takes its line end with it, so the whole line disappears.
// After other text the line end is put back and remains in the output as white space.
void Lex::buildcomment(TokenType& t) {
    t.type = token_comment;
    t.value = "@#";
    char c;
    while (next(c)) {
        if (isLineEnd(c)) {
            if (t.column == 1) {
                getreturn(c, t.value);
                newline();
            } else {
                putback();
            }
            return;
        }
        if (c == '\0') {
            putback();
            return;
        }
        // A backslash right before a line end is not part of the comment. Both characters go back,
        // so the next token is the joinline and the line is still joined.
        if (c == '\\') {
            char d;
            if (next(d)) {
                putback();
                if (isLineEnd(d)) {
                    putback();
                    return;
                }
            }
        }
        t.value += c;
    }
}

// Looks one step past the blanks, because what follows can cancel them: "@#" turns the token into
// the comment, and "@<" empties it. Any other text after '@' is put back together with the '@'.
void Lex::whitespacetoken(TokenType& t) {
    t.type = token_whitespace;
    char c;
    while (next(c)) {
        if (!isSpace(c)) {
            putback();
            break;
        }
        t.value += c;
    }
    // White space that began at column 1 is indentation. Its text is dropped, but the token is
    // still returned.
    if (ignoreindent_ && t.column == 1) t.value.clear();
    unsigned int atColumn = column_;
    unsigned int atLine = lineno_;
    if (!next(c)) return;
    if (c != '@') {
        putback();
        return;
    }
    char d;
    if (next(d)) {
        if (d == '#') {
            // The new token replaces the blanks, so they are lost, and it carries the position of
            // the '@'. That position was saved before the '@' was read, because buildcomment tests
            // the column.
            t = TokenType(token_comment, std::string(), atColumn, atLine);
            buildcomment(t);
            return;
        }
        if (d == '<') {
            t.value.clear();
            return;
        }
        putback();
    }
    putback();
}

// Adds the blanks after a brace, and one line end or "@#" comment, to the brace's own value. A
// brace at the end of a line thus leaves no empty line behind, while getblock still gets the
// characters through the value.
void Lex::handlebraceignore(TokenType& t) {
    getwhitespace(t.value);
    char c;
    if (!next(c)) return;
    if (getreturn(c, t.value)) {
        newline();
        return;
    }
    if (c == '@') {
        char d;
        if (next(d)) {
            if (d == '#') {
                t.value += "@#";
                while (next(c)) {
                    if (isLineEnd(c)) {
                        getreturn(c, t.value);
                        newline();
                        return;
                    }
                    t.value += c;
                }
                return;
            }
            putback();
        }
    }
    putback();
}

// The token starts as an error holding its first character, and each case that recognizes
// something changes the type. A case that returns early without doing so reports an error.
TokenType Lex::getspecialtoken() {
    TokenType t = start();
    char c;
    if (!next(c) || c == '\0') {
        t.type = token_eof;
        return t;
    }
    t.value = c;
    char d = '\0';
    switch (c) {
        // Only strict mode gets here, as getloosetoken deals with '#' itself.
        case '#':
            if (t.lineno == 1 && t.column == 1 && next(d)) {
                if (d == '!') {
                    skipfirstline(t);
                    return t;
                }
                putback();
            }
            return t;  // error "#"
        case ' ':
        case '\t':
            whitespacetoken(t);
            return t;
        case '\n':
        case '\r':
            t.type = token_whitespace;
            t.value.clear();
            getreturn(c, t.value);
            newline();
            // The token's column is that of the line end, so column 1 means nothing came before it
            // on its line.
            if (ignoreblankline_ && t.column == 1) t.value.clear();
            return t;
        case '!':
            if (next(d)) {
                if (d == '=') {
                    t.type = token_relop;
                    t.value = "!=";
                    return t;
                }
                putback();
            }
            t.type = token_operator;
            return t;
        case '%':
        case '*':
        case '+':
        case '-':
        case '/':
            t.type = token_operator;
            return t;
        case '&':
        case '^':
        case '|':
            if (next(d)) {
                if (d == c) {
                    t.type = token_operator;
                    t.value += d;
                    return t;
                }
                putback();
            }
            return t;  // a single one is no operator: error token
        case '"':
        case '\'':
            getstring(t, c);
            return t;
        case '$':
            getclosedidname(t);
            return t;
        case ',':
            t.type = token_comma;
            return t;
        case '(':
            t.type = token_openparen;
            return t;
        case ')':
            t.type = token_closeparen;
            return t;
        case '<':
        case '=':
        case '>':
            t.type = token_relop;
            if (next(d)) {
                if (d == '=')
                    t.value += d;
                else
                    putback();
            }
            return t;
        case '@': {
            if (!next(d) || d == '\0') {
                t.type = token_text;
                return t;
            }
            if (isLetter(d) || d == '.' || d == '_') {
                std::string word(1, d);
                buildidentifier(word);
                t.value = "@" + word;
                t.type = checkreserved(word);
                return t;
            }
            if (d == '#') {
                buildcomment(t);
                return t;
            }
            // This is "@<" with no blanks in front; whitespacetoken handles it when there are
            // some. Its counterpart "@>" swallows the white space that follows, line ends
            // included.
            if (d == '<') {
                t.type = token_whitespace;
                t.value.clear();
                return t;
            }
            if (d == '>') {
                t.type = token_whitespace;
                t.value.clear();
                while (next(d)) {
                    if (!isSpace(d)) {
                        putback();
                        break;
                    }
                }
                return t;
            }
            putback();
            t.type = token_text;
            return t;
        }
        case '\\':
            if (!next(d) || d == '\0') {
                // A backslash at the very end escapes nothing.
                t.type = token_escape;
                t.value.clear();
                return t;
            }
            // The value leaves out the backslash: it holds the line end of a joined line or the
            // escaped character alone. getblock depends on this when it puts the backslash back.
            t.value.clear();
            if (getreturn(d, t.value)) {
                t.type = token_joinline;
                newline();
                return t;
            }
            t.type = token_escape;
            t.value = d;
            return t;
        case '{':
            t.type = token_openbrace;
            handlebraceignore(t);
            return t;
        case '}':
            t.type = token_closebrace;
            handlebraceignore(t);
            return t;
        default:
            break;
    }
    if (isDigit(c)) {
        buildnumber(t);
        return t;
    }
    if (isLetter(c) || c == '.' || c == '_') {
        getidname(t);
        return t;
    }
    return t;  // error token holding the character
}

namespace {
// Reads loose tokens past white space; returns the first other token.
TokenType skipWhitespace(Lex& lex, TokenType t) {
    while (t.type == token_whitespace) t = lex.getloosetoken();
    return t;
}
}  // namespace

bool Lex::ignoreblock() {
    TokenType t = getloosetoken();
    unsigned long position = index();
    unsigned int line = t.lineno;
    t = skipWhitespace(*this, t);
    if (t.type != token_openbrace) {
        seek(position);
        lineno_ = line;
        return true;
    }
    // The opening brace is already read, hence 1. Braces inside "${name}", a comment or an escape
    // belong to those tokens and do not count, but a brace between quotes does, since loose mode
    // knows no strings.
    int depth = 1;
    for (;;) {
        t = getloosetoken();
        if (t.type == token_eof) return true;
        if (t.type == token_openbrace) ++depth;
        if (t.type == token_closebrace && --depth == 0) return false;
    }
}

// Rebuilds the block from token values so that it can be lexed again later. White space removed by
// "@<", "@>" or the ignore switches is already gone from the captured text.
bool Lex::getblock(std::string& text, unsigned int& line) {
    TokenType t = getloosetoken();
    unsigned long position = index();
    line = lineno_;
    t = skipWhitespace(*this, t);
    if (t.type != token_openbrace) {
        seek(position);
        lineno_ = line;
        return true;
    }
    line = lineno_;
    text = t.value;
    int depth = 1;
    for (;;) {
        t = getloosetoken();
        if (t.type == token_eof) return true;
        // These two kinds lost their backslash in getspecialtoken. Without it, "\{" would come
        // back as a bare brace and upset the nesting when the text is lexed again.
        if (t.type == token_joinline || t.type == token_escape) text += '\\';
        text += t.value;
        if (t.type == token_openbrace) ++depth;
        if (t.type == token_closebrace && --depth == 0) return false;
    }
}

}  // namespace TPT
