/*
 * Runs a template by pulling tokens from the lexer and executing each directive as it arrives,
 * while one budget per thread bounds the whole rendering. The outermost pass1 creates that budget
 * through RenderScope, and parsers nested inside it find it through the thread's active context.
 * Copies, lexing and output add to its counters; the loops ask stopped() between tokens, which
 * settles the work done and ends them once a bound is passed. Errors collect in the parser's list,
 * and the outermost pass adds the limit messages and the count of dropped lines at the end.
 */
#include "tpt/parse_impl.h"

#include <algorithm>
#include <atomic>

namespace TPT {

namespace {
// The budget of the rendering now running on this thread, null outside one. A parser started
// during a rendering finds it here without being handed it.
thread_local RenderContext* activeContext = nullptr;
// Atomic because renderings on several threads draw ids from it. It is raised before use, so the
// first id is 1 and 0 keeps meaning "no meter".
std::atomic<std::uint64_t> lastMeterId{0};

// Error lines quote outside text (tokens, names) only this far; a whole message no further than
// kMessageBytes.
constexpr std::size_t kExcerptBytes = 100;
constexpr std::size_t kMessageBytes = 400;

// The size named in the marker is that of the full text, and the marker comes on top of the limit.
// With a limit of 100 and a three-byte character starting at offset 99, text[100] is a
// continuation byte, so the cut moves back to 99 and the whole character is left out.
std::string cut(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t at = bytes;
    // Not inside a UTF-8 sequence: back over its continuation bytes.
    for (int i = 0; i < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++i) --at;
    return text.substr(0, at) + "... (" + std::to_string(text.size()) + " bytes)";
}

void write(std::ostream* os, const std::string& text) {
    if (os != nullptr && !text.empty()) os->write(text.data(), static_cast<std::streamsize>(text.size()));
}
}  // namespace

// ---- limits ----

RenderContext* RenderContext::active() { return activeContext; }

bool RenderContext::note(const std::string& message) {
    for (const std::string& n : notes)
        if (n.compare(0, message.size(), message) == 0 && n.compare(message.size(), 9, " at line ") == 0)
            return false;
    unsigned int line = current != nullptr ? current->lineno() : 0;
    notes.push_back(message + " at line " + std::to_string(line));
    return true;
}

// The amount is added before the test, so a bound of 100 lets exactly 100 pass and stops at 101,
// and the counter can end above the bound. After a stop nothing more is counted.
bool RenderContext::charge(unsigned long long& used, unsigned long long bound, unsigned long long amount,
                           const char* before, const char* after) {
    if (aborted) return false;
    used += amount;
    if (used > bound) {
        stop(before + std::to_string(bound) + after);
        return false;
    }
    return true;
}

std::string excerpt(const std::string& text) { return cut(text, kExcerptBytes); }

bool RenderContext::step(unsigned weight) {
    if (!work()) return false;
    // Charged after work() has settled the earlier units, so this weight is taken by the next call
    // of work().
    Object::charge(weight);
    return charge(steps, limits.maxsteps, 1, "Error: rendering stopped after ", " loop iterations and calls");
}

bool RenderContext::account(std::size_t bytes) {
    return charge(output, limits.maxoutput, bytes, "Error: rendering stopped, output larger than ", " bytes");
}

bool RenderContext::work() {
    // Taking resets the thread's count, so the same units are not added to workdone twice.
    unsigned long long units = Object::takework();
    if (!charge(workdone, limits.maxwork, units, "Error: rendering stopped after ", " units of work")) return false;
    if (meter.held > limits.maxvalues) {
        stop("Error: rendering stopped, values larger than " + std::to_string(limits.maxvalues) + " bytes");
        return false;
    }
    return true;
}

// The count lives in the shared context, so nested parsers use up the same allowance as the
// outermost one.
bool RenderContext::keeperror() {
    if (errorskept < limits.maxerrors) {
        ++errorskept;
        return true;
    }
    ++errorsdropped;
    return false;
}

bool RenderContext::grow(std::size_t count) {
    return charge(positions, limits.maxpositions, count, "Error: rendering stopped, more than ",
                  " array positions created");
}

// The limits passed in matter only when no rendering is active on the thread; a nested parser runs
// under the budget it finds. Scopes must end in the reverse order of their creation, since each
// one restores the parser that ran before it.
RenderScope::RenderScope(Parser_Impl& parser, const Limits& limits) {
    ctx_ = activeContext;
    if (ctx_ == nullptr) {
        own_.emplace(limits);
        ctx_ = &*own_;
        activeContext = ctx_;
        Object::takework();  // work done outside this rendering is not its own
        ctx_->meter.id = ++lastMeterId;
        previousMeter_ = ValueMeter::activate(&ctx_->meter);
    }
    ++ctx_->depth;
    previous_ = ctx_->current;
    ctx_->current = &parser;
}

RenderScope::~RenderScope() {
    // Bytes this parser has read but not yet weighed would otherwise be lost to the budget when it
    // goes away.
    if (ctx_->current != nullptr) ctx_->current->weighlexing();
    --ctx_->depth;
    ctx_->current = previous_;
    if (own_) {
        ValueMeter::activate(previousMeter_);
        // A scope owns a context only if none was active before, so null is the value to restore.
        activeContext = nullptr;
    }
}

// The buffer sets up no put area, so single characters arrive here and are passed to xsputn to be
// counted like longer writes. An eof argument carries no character and is reported as success.
LimitedStream::Buf::int_type LimitedStream::Buf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize LimitedStream::Buf::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) return 0;
    // Counted before writing: a chunk that would pass the bound is refused whole, and the short
    // count puts the stream in a failed state.
    if (!ctx_.account(static_cast<std::size_t>(n))) return 0;
    if (held_) {
        ctx_.meter.add(static_cast<std::size_t>(n));
        kept_ += static_cast<std::size_t>(n);
    }
    // Without a target the bytes count as written, so the stream stays usable.
    return target_ != nullptr ? target_->sputn(s, n) : n;
}

NestGuard::NestGuard(Parser_Impl& parser) : ctx_(RenderContext::active()), ok_(true) {
    if (ctx_ == nullptr) return;
    // The level is counted even when it is refused, because the destructor takes it off in both
    // cases. With maxnesting 256 the 257th level fails.
    if (++ctx_->nesting > ctx_->limits.maxnesting) {
        ok_ = false;
        parser.limiterror("Error: blocks and expressions nested deeper than " +
                          std::to_string(ctx_->limits.maxnesting) + " levels");
    }
}

NestGuard::~NestGuard() {
    if (ctx_ != nullptr) --ctx_->nesting;
}

bool Parser_Impl::stopped() {
    RenderContext* ctx = RenderContext::active();
    if (ctx == nullptr) return false;
    // Lexed bytes must be turned into work before work() is asked, or a long text without any
    // copying would seem to cost nothing.
    weighlexing();
    return ctx->aborted || !ctx->work();
}

void Parser_Impl::weighlexing() {
    // The remainder is carried over to the next call, so many short reads cost as much as one long
    // read of the same total.
    lexedleft_ += lex_.takeread();
    Object::charge(lexedleft_ / Work::kLexedBytes);
    lexedleft_ %= Work::kLexedBytes;
}

void Parser_Impl::limiterror(const std::string& message) {
    RenderContext* ctx = RenderContext::active();
    // In a rendering, note() lets a message through once; without one there is nothing to compare
    // with, so it is recorded directly.
    if (ctx == nullptr || ctx->note(message)) recorderror(message);
}

bool Parser_Impl::entersub() {
    RenderContext* ctx = RenderContext::active();
    if (ctx == nullptr) return true;
    // The running parser's RenderScope has already raised depth, so the outermost parser counts as
    // 1. With maxdepth 64, a 65th parser inside the others is refused.
    if (ctx->depth > ctx->limits.maxdepth) {
        limiterror("Error: templates nested deeper than " + std::to_string(ctx->limits.maxdepth) + " levels");
        return false;
    }
    return ctx->step(Work::kCall);
}

// ---- construction ----

Parser_Impl::Parser_Impl(Buffer* buffer, Buffer* owned)
    : ownedbuf_(owned),
      buf_(buffer),
      lex_(*buffer),
      ownsymbols_(true),
      symbols_(&ownsymbols_),
      macros_(&ownmacros_),
      funcs_(&ownfuncs_),
      includes_(&ownincludes_) {
    // Done for a top-level parser only; a sub-parser reaches the same functions through its
    // parent's table.
    installfuncs();
}

// The tables are borrowed by pointer: changes made here are seen by the parent, which must outlive
// this parser.
Parser_Impl::Parser_Impl(Parser_Impl& parent, Buffer* owned, unsigned int line)
    : ownedbuf_(owned),
      buf_(owned),
      lex_(*owned),
      ownsymbols_(false),
      symbols_(parent.symbols_),
      macros_(parent.macros_),
      funcs_(parent.funcs_),
      includes_(parent.includes_),
      limits_(parent.limits_) {
    lex_.setlineno(line);
}

// ---- rendering ----

bool Parser_Impl::pass1(std::ostream* os) {
    // Must come before entersub(), which checks the depth that this scope raises.
    RenderScope scope(*this, limits_);
    if (!scope.outermost() && !entersub()) return true;
    std::optional<LimitedStream> limited;
    if (os != nullptr) {
        // Wraps the caller's stream buffer rather than the stream, so a refused write marks this
        // local stream as failed and not the caller's.
        limited.emplace(os->rdbuf(), scope.ctx());
        os = &*limited;
    }
    parse_main(os);
    if (scope.outermost()) {
        RenderContext& ctx = scope.ctx();
        // Settles what was read and copied since the last check, so that the statistics are
        // complete. This can itself pass a bound, which is why the notes are gathered afterwards.
        weighlexing();
        ctx.work();
        stats_.steps = ctx.steps;
        stats_.work = ctx.workdone;
        stats_.output = ctx.output;
        stats_.values = ctx.meter.peak;
        if (ctx.errorsdropped != 0)
            errors_.push_back("Error: " + std::to_string(ctx.errorsdropped) + " more errors not listed");
        // stop() writes to the notes alone, so its message reaches the error list here. The search
        // skips messages that limiterror() has already recorded with the same line.
        for (const std::string& n : ctx.notes)
            if (std::find(errors_.begin(), errors_.end(), n) == errors_.end()) errors_.push_back(n);
    }
    return !errors_.empty();
}

void Parser_Impl::parse_main(std::ostream* os) {
    while (!stopped()) {
        TokenType t = lex_.getloosetoken();
        if (t.type == token_eof) break;
        parse_dotoken(t, os);
    }
}

void Parser_Impl::parse_dotoken(TokenType& t, std::ostream* os) {
    switch (t.type) {
        case token_id: {
            std::string text;
            // get() returns true when it has no text to give; such a symbol prints nothing and
            // records no error.
            if (!symbols_->get(t.value, text)) write(os, text);
            return;
        }
        case token_usermacro: usercall(t.value, os); return;
        case token_text:
        case token_whitespace:
        case token_escape: write(os, t.value); return;
        case token_comment:
        case token_joinline: return;
        case token_include: parse_include(os); return;
        case token_includetext: parse_includetext(os); return;
        case token_using: parse_using(); return;
        case token_if: parse_if(os); return;
        case token_foreach: parse_foreach(os); return;
        case token_while: parse_while(os); return;
        case token_next:
        case token_last:
            // Leaves a mark, 1 for next and 2 for last, that parse_loopblock acts on once the
            // enclosing statement has returned, for example an @if block inside the loop.
            if (loopdepth_ > 0)
                loopcontrol_ = t.type == token_next ? 1 : 2;
            else
                recorderror("Syntax error", &t);
            return;
        case token_set: parse_set(); return;
        case token_setif: parse_setif(); return;
        case token_unset: parse_unset(); return;
        case token_push: parse_push(); return;
        case token_pop: parse_pop(); return;
        case token_keys: parse_keys(); return;
        case token_macro: parse_macro(); return;
        default:
            if (isvaluekeyword(t.type)) {
                t = parse_valuekeyword(t.type);
                write(os, t.value);
                return;
            }
            recorderror("Syntax error", &t);
            return;
    }
}

void Parser_Impl::parse_block(std::ostream* os) {
    NestGuard guard(*this);
    if (!guard.ok()) {
        // The block is skipped, not rendered, so that reading goes on behind it.
        ignore_block();
        return;
    }
    ++blockdepth_;
    TokenType t = lex_.getstricttoken();
    // A missing brace is reported but the block is still rendered; the token found in its place is
    // used up.
    if (t.type != token_openbrace) recorderror("Expected open brace '{'", &t);
    while (!stopped()) {
        t = lex_.getloosetoken();
        if (t.type == token_eof) {
            recorderror("Unexpected end of file");
            break;
        }
        if (t.type == token_closebrace) break;
        parse_dotoken(t, os);
    }
    --blockdepth_;
}

// Renders the body once; the caller decides on the next round from the result. When nesting is too
// deep the block is left unread. Only the exit at the closing brace leaves the lexer behind the
// block: after @next, @last or a stop it may stand in the middle of the body.
Parser_Impl::LoopResult Parser_Impl::parse_loopblock(std::ostream* os) {
    NestGuard guard(*this);
    if (!guard.ok()) return loop_stop;
    // A @next or @last pending in an enclosing statement outlives this inner loop.
    const int pending = loopcontrol_;
    loopcontrol_ = 0;
    ++blockdepth_;
    ++loopdepth_;
    LoopResult result = loop_continue;
    TokenType t = lex_.getstricttoken();
    if (t.type != token_openbrace) recorderror("Expected open brace '{'", &t);
    for (;;) {
        if (stopped()) {
            result = loop_stop;
            break;
        }
        t = lex_.getloosetoken();
        if (t.type == token_eof) {
            recorderror("Unexpected end of file");
            result = loop_eof;
            break;
        }
        // Both end this round with loop_continue: a direct @next skips the rest of the body just
        // as reaching its end does.
        if (t.type == token_next || t.type == token_closebrace) break;
        if (t.type == token_last) {
            result = loop_stop;
            break;
        }
        parse_dotoken(t, os);
        if (loopcontrol_ == 1) {
            loopcontrol_ = 0;
            break;
        }
        if (loopcontrol_ == 2) {
            loopcontrol_ = 0;
            result = loop_stop;
            break;
        }
    }
    --loopdepth_;
    --blockdepth_;
    // Restores the mark saved on entry, so this loop's own @next or @last does not leak into the
    // enclosing one.
    loopcontrol_ = pending;
    return result;
}

void Parser_Impl::ignore_block() {
    if (lex_.ignoreblock()) recorderror("Error, expected { block }");
}

// Returns true at the end of the input; the token is set in either case.
bool Parser_Impl::getnextstrict(TokenType& token) {
    token = lex_.getstricttoken();
    return token.type == token_eof;
}

void Parser_Impl::recorderror(const std::string& message, const TokenType* token) {
    RenderContext* ctx = RenderContext::active();
    // Beyond maxerrors the line is dropped and only counted; pass1 reports the number at the end.
    if (ctx != nullptr && !ctx->keeperror()) return;
    // The message is cut before the line number is added, so a long one cannot push the number
    // out. The token's own line is preferred, as the lexer may have read further.
    std::string line = cut(message, kMessageBytes) + " at line " +
                       std::to_string(token != nullptr ? token->lineno : lex_.getlineno());
    if (token != nullptr) line += std::string(" near <") + toktypestr(*token) + "> '" + excerpt(token->value) + "'";
    errors_.push_back(std::move(line));
}

// ---- parameter lists ----

namespace {
const char* const kParenMessage = "Syntax error, parameters must be enclosed in parenthesis";
const char* const kCommaMessage = "Syntax error, expected comma or close parenthesis";
}  // namespace

// Values from `t` on, up to the closing parenthesis.
static bool readvalues(Parser_Impl& p, TokenType t, Object& values) {
    for (;;) {
        Object v(t);
        // Evaluates the expression starting at the token in v, leaves the result in v and returns
        // the token that follows it.
        TokenType after = p.parse_level0(v);
        values.array().push_back(std::make_shared<Object>(v));
        // The element was added through the reference from array(), which the meter does not
        // notice by itself.
        values.track();
        // Each value may be a copy of a large one: a long list stops with the rendering.
        if (p.stopped()) return true;
        if (after.type == token_closeparen) return false;
        if (after.type != token_comma) {
            p.recorderror(kCommaMessage, &after);
            return true;
        }
        // A comma before the closing parenthesis is accepted, so "(1, 2,)" gives two values. The
        // end of the input also closes the list without an error here.
        if (p.getnextstrict(t) || t.type == token_closeparen) return false;
    }
}

// Returns true on failure. Earlier contents of values are dropped first, so "()" succeeds with an
// empty array.
bool Parser_Impl::getparamlist(Object& values) {
    values = Object::obj_array;
    TokenType t = lex_.getstricttoken();
    if (t.type != token_openparen) {
        recorderror(kParenMessage, &t);
        return true;
    }
    if (getnextstrict(t) || t.type == token_closeparen) return false;
    return readvalues(*this, t, values);
}

bool Parser_Impl::getidparamlist(std::string& name, Object& values) {
    values = Object::obj_array;
    TokenType t = lex_.getstricttoken();
    if (t.type != token_openparen) {
        recorderror(kParenMessage, &t);
        return true;
    }
    getnextstrict(t);
    if (t.type != token_id) {
        recorderror("Syntax error, expected id", &t);
        return true;
    }
    name = t.value;
    getnextstrict(t);
    // The comma after the name is optional: "(list, 1, 2)" and "(list 1, 2)" both give the name
    // "list" and two values, and "(list)" gives none.
    if (t.type == token_comma) getnextstrict(t);
    if (t.type == token_closeparen || t.type == token_eof) return false;
    return readvalues(*this, t, values);
}

// Returns true on failure. Names are appended without clearing the vector, and those read before
// an error stay in it.
bool Parser_Impl::getidlist(std::vector<std::string>& names) {
    TokenType t = lex_.getstricttoken();
    if (t.type != token_openparen) {
        recorderror(kParenMessage, &t);
        return true;
    }
    if (getnextstrict(t) || t.type == token_closeparen) return false;
    for (;;) {
        if (t.type != token_id) {
            recorderror("Syntax error, expected id", &t);
            return true;
        }
        names.push_back(t.value);
        getnextstrict(t);
        if (t.type == token_closeparen) return false;
        if (t.type != token_comma) {
            recorderror(kCommaMessage, &t);
            return true;
        }
        if (getnextstrict(t) || t.type == token_closeparen) return false;
    }
}

}  // namespace TPT
