#pragma once

// The renderer's body: one pass over the tokens, directives executed as they arrive, loops
// re-reading their body by moving the lexer back. Includes and macro calls run in sub-parsers
// that share the symbols, functions, macros and include paths of their parent.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "tpt/buffer.h"
#include "tpt/funcs.h"
#include "tpt/lexical.h"
#include "tpt/parse.h"
#include "tpt/symbols.h"
#include "tpt/symbols_impl.h"

namespace TPT {

struct Macro {
    std::vector<std::string> params;
    unsigned int line = 0;
    // From its '{' to the matching '}' inclusive; shared, so that a call copies no body.
    std::shared_ptr<const std::string> body;
};

typedef std::map<std::string, ParserFunc> FuncMap;
typedef std::map<std::string, Macro> MacroMap;

class Parser_Impl;

// The budget of one rendering and everything it renders on the same thread (includes, macro
// calls, names and index texts that are rendered as templates).
class RenderContext {
public:
    explicit RenderContext(const Limits& l) : limits(l) {}

    // Records a limit error once per message, with the line of the parser running now; false
    // when that message was recorded before.
    bool note(const std::string& message);
    void stop(const std::string& message) {
        aborted = true;
        note(message);
    }
    // Counts one loop iteration or sub-parser run (weighing `weight` units of work); false
    // (rendering stopped) beyond the bound.
    bool step(unsigned weight = Work::kStep);
    // Counts output bytes; false (rendering stopped) beyond the bound.
    bool account(std::size_t bytes);
    // Counts array positions about to be created; false (rendering stopped) beyond the bound.
    bool grow(std::size_t positions);
    // Counts the work done by copies and lexing since the last call; false (rendering stopped)
    // beyond the bound, or when the values held have grown beyond theirs.
    bool work();
    // Whether one more error line may be kept; false counts it as dropped.
    bool keeperror();

    static RenderContext* active();

private:
    bool charge(unsigned long long& used, unsigned long long bound, unsigned long long amount, const char* before,
                const char* after);

public:

    Limits limits;
    unsigned int depth = 0;
    unsigned int nesting = 0;
    unsigned long long steps = 0;
    unsigned long long output = 0;
    unsigned long long positions = 0;
    unsigned long long workdone = 0;
    unsigned long long errorskept = 0;
    unsigned long long errorsdropped = 0;
    bool aborted = false;
    std::vector<std::string> notes;
    Parser_Impl* current = nullptr;
    ValueMeter meter;
    // Included files, read once per rendering: the file each include name found (empty: none),
    // and the text of each file.
    std::map<std::string, std::string> includenames;
    std::map<std::string, std::shared_ptr<const std::string>> includetexts;
};

// Makes a parser the running one; the first scope on a thread owns the context.
class RenderScope {
public:
    RenderScope(Parser_Impl& parser, const Limits& limits);
    ~RenderScope();
    RenderScope(const RenderScope&) = delete;
    RenderScope& operator=(const RenderScope&) = delete;
    bool outermost() const { return own_.has_value(); }
    RenderContext& ctx() { return *ctx_; }

private:
    std::optional<RenderContext> own_;
    RenderContext* ctx_;
    Parser_Impl* previous_;
    ValueMeter* previousMeter_ = nullptr;
};

// An output stream that counts what passes through it against the rendering's budget. Output
// captured as a value (`held`) also counts as held by the rendering while the stream lives.
class LimitedStream : public std::ostream {
public:
    LimitedStream(std::streambuf* target, RenderContext& ctx, bool held = false)
        : std::ostream(nullptr), buf_(target, ctx, held) {
        rdbuf(&buf_);
    }
    ~LimitedStream() override { buf_.release(); }

private:
    class Buf : public std::streambuf {
    public:
        Buf(std::streambuf* target, RenderContext& ctx, bool held) : target_(target), ctx_(ctx), held_(held) {}
        void release() {
            ctx_.meter.remove(kept_);
            kept_ = 0;
        }

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override { return target_ ? target_->pubsync() : 0; }

    private:
        std::streambuf* target_;
        RenderContext& ctx_;
        bool held_;
        std::size_t kept_ = 0;
    };
    Buf buf_;
};

class Parser_Impl {
public:
    enum LoopResult { loop_continue, loop_stop, loop_eof };
    enum Condition { cond_true, cond_false, cond_failed };

    // A parser over a buffer; `owned` is freed with the parser.
    Parser_Impl(Buffer* buffer, Buffer* owned);
    // A sub-parser over its own buffer, starting at `line`, sharing the parent's tables.
    Parser_Impl(Parser_Impl& parent, Buffer* owned, unsigned int line);

    bool pass1(std::ostream* os);
    void installfuncs();

    // Rendering.
    void parse_main(std::ostream* os);
    void parse_dotoken(TokenType& token, std::ostream* os);
    void parse_block(std::ostream* os);
    LoopResult parse_loopblock(std::ostream* os);
    void ignore_block();
    bool getparamlist(Object& values);
    bool getidparamlist(std::string& name, Object& values);
    bool getidlist(std::vector<std::string>& names);
    void recorderror(const std::string& message, const TokenType* token = nullptr);
    bool getnextstrict(TokenType& token);

    // Control and file statements.
    void parse_if(std::ostream* os);
    bool parse_ifexpr(std::ostream* os);
    // Reads a condition list; a failed, empty or non-scalar condition leaves the block unread.
    Condition readcondition();
    void parse_foreach(std::ostream* os);
    void parse_while(std::ostream* os);
    Condition parse_whileexpr();
    void parse_include(std::ostream* os);
    void parse_includetext(std::ostream* os);
    void parse_using();
    bool findinclude(const std::string& name, std::string& path) const;
    // The text of the file an include name finds, read once per rendering; null when none is found
    // or it cannot be read.
    std::shared_ptr<const std::string> includefile(const std::string& name);
    // The single scalar parameter of a file statement, or false with the error recorded.
    bool fileparam(const char* countMessage, const char* typeMessage, std::string& name);

    // Expressions and value keywords.
    TokenType parse_level0(Object& value);
    template <class Matches, class Combine>
    TokenType parse_binary(Object& value, TokenType (Parser_Impl::*next)(Object&), Matches matches, Combine combine);
    TokenType parse_level1(Object& value);
    TokenType parse_level2(Object& value);
    TokenType parse_level3(Object& value);
    TokenType parse_level4(Object& value);
    TokenType parse_level5(Object& value);
    TokenType parse_level6(Object& value);
    TokenType parse_level7(Object& value);
    TokenType parse_rand();
    TokenType parse_size();
    TokenType parse_empty();
    TokenType parse_isarray();
    TokenType parse_ishash();
    TokenType parse_isscalar();
    TokenType parse_compare();
    TokenType parse_kindtest(Object::obj_types kind, const char* warning);
    TokenType parse_valuekeyword(TokenTypes type);
    static bool isvaluekeyword(TokenTypes type);
    void srandom32();
    uint32_t random32();

    // Symbol statements, macros and calls.
    void parse_set();
    // Assigns values to the named symbol, creating the path to it; a path it cannot make is an error.
    void assignsymbol(const std::string& name, const Object& values);
    void parse_setif();
    void parse_unset();
    void parse_push();
    void parse_pop();
    void parse_keys();
    void parse_macro();
    bool isuserfunc(const std::string& name) const;
    void userfunc(const std::string& name, std::ostream* os);
    void user_macro(const std::string& name, std::ostream* os);
    // A function call when the name is a function, else a macro call.
    void usercall(const std::string& name, std::ostream* os);

    // Limits. `stopped` also weighs the work done since it was last asked.
    bool stopped();
    // Adds the bytes the lexer read since the last call to the work done.
    void weighlexing();
    // Records a limit error in this parser's list unless it was recorded before in this rendering.
    void limiterror(const std::string& message);
    // Starts a sub-parser run when depth and budget allow; otherwise records why and refuses.
    bool entersub();
    unsigned int lineno() const { return lex_.getlineno(); }

    std::unique_ptr<Buffer> ownedbuf_;
    Buffer* buf_;
    Lex lex_;
    int blockdepth_ = 0;
    int loopdepth_ = 0;
    Symbols ownsymbols_;
    Symbols* symbols_;
    FuncMap ownfuncs_;
    MacroMap* macros_;
    MacroMap ownmacros_;
    FuncMap* funcs_;
    std::vector<std::string> errors_;
    std::vector<std::string> ownincludes_;
    std::vector<std::string>* includes_;
    bool seeded_ = false;
    int loopcontrol_ = 0;
    uint32_t x_ = 0, y_ = 0, z_ = 0, w_ = 0, c_ = 0;
    Limits limits_;
    RenderStats stats_;
    unsigned long long lexedleft_ = 0;  // bytes lexed but not yet a whole unit of work
};

// Outside text quoted in an error line (a token, a name): cut after kExcerptBytes bytes, at a
// character boundary, and marked as cut.
std::string excerpt(const std::string& text);

// Counts one level of blocks, parentheses or sub-parsers; `ok` is false beyond the bound (the
// error is recorded).
class NestGuard {
public:
    explicit NestGuard(Parser_Impl& parser);
    ~NestGuard();
    bool ok() const { return ok_; }

private:
    RenderContext* ctx_;
    bool ok_;
};

}  // namespace TPT
