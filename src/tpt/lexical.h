#pragma once

// The template lexer. Loose mode reads body text (runs of ordinary characters are one text
// token); strict mode reads directive parameters and expressions.

#include <string>

#include "tpt/buffer.h"
#include "tpt/token.h"

namespace TPT {

class Lex {
public:
    explicit Lex(Buffer& buffer) : buffer_(&buffer) {}

    TokenType getloosetoken();
    TokenType getstricttoken();

    unsigned int getlineno() const { return lineno_; }
    void setlineno(unsigned int line) { lineno_ = line; }
    unsigned long index() const { return buffer_->offset(); }
    // Moves the buffer only; line and column counters stay as they are.
    bool seek(unsigned long position) { return buffer_->seek(position); }
    bool unget(const TokenType& token);

    // True when no brace block followed (position and line restored) or it was unterminated.
    bool ignoreblock();
    // Captures a brace block, braces included; true as ignoreblock.
    bool getblock(std::string& text, unsigned int& line);

    // Bytes read since the last call (a byte read again after a move back counts again), strict
    // tokens weighted by Work::kStrictTokenBytes: what the renderer weighs as lexing work.
    unsigned long long takeread() {
        unsigned long long n = read_;
        read_ = 0;
        return n;
    }

private:
    bool next(char& c);
    void putback();
    TokenType start() const { return TokenType(token_error, std::string(), column_, lineno_); }

    TokenType getspecialtoken();
    TokenTypes checkreserved(const std::string& word);
    void getstring(TokenType& t, char quote);
    void buildidentifier(std::string& word);
    void buildnumber(TokenType& t);
    void buildrawtext(TokenType& t);
    void getidname(TokenType& t);
    void getclosedidname(TokenType& t);
    void getbracketexpr(TokenType& t);
    bool getreturn(char first, std::string& out);
    void newline();
    void getwhitespace(std::string& out);
    void whitespacetoken(TokenType& t);
    void buildcomment(TokenType& t);
    void handlebraceignore(TokenType& t);
    void skipfirstline(TokenType& t);

    Buffer* buffer_;
    unsigned int lineno_ = 1;
    unsigned int column_ = 1;
    bool ignoreindent_ = false;
    bool ignoreblankline_ = false;
    // Nesting of names inside bracket texts; bounded so that hostile input cannot exhaust the stack.
    unsigned int namedepth_ = 0;
    unsigned long long read_ = 0;
};

}  // namespace TPT
