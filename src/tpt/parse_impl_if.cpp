#include "tpt/parse_impl.h"

namespace TPT {

namespace {
enum Condition { cond_true, cond_false, cond_failed };

// Reads a condition list; a failed, empty or non-scalar condition leaves the block unread.
Condition readcondition(Parser_Impl& p) {
    Object values;
    if (p.getparamlist(values)) return cond_failed;
    const Object::ArrayType& list = values.array();
    if (list.empty()) {
        p.recorderror("Syntax error, expected expression");
        return cond_failed;
    }
    if (list.size() > 1) p.recorderror("Warning: extra parameters ignored");
    if (!list[0]->isscalar()) {
        p.recorderror("Error: Excpected scalar expression");
        return cond_failed;
    }
    return str2num(list[0]->scalar().c_str()) != 0 ? cond_true : cond_false;
}
}  // namespace

bool Parser_Impl::parse_ifexpr(std::ostream* os) {
    switch (readcondition(*this)) {
        case cond_true: parse_block(os); return true;
        case cond_false: ignore_block(); return false;
        default: return false;
    }
}

void Parser_Impl::parse_if(std::ostream* os) {
    bool taken = parse_ifexpr(os);
    for (;;) {
        unsigned long position = lex_.index();
        unsigned int line = lex_.getlineno();
        TokenType t = lex_.getstricttoken();
        if (t.type == token_elsif) {
            if (taken) {
                Object values;
                if (!getparamlist(values)) ignore_block();
            } else {
                taken = parse_ifexpr(os);
            }
            continue;
        }
        if (t.type == token_else) {
            if (taken)
                ignore_block();
            else
                parse_block(os);
            return;
        }
        lex_.seek(position);
        lex_.setlineno(line);
        return;
    }
}

int Parser_Impl::parse_whileexpr() { return readcondition(*this); }

void Parser_Impl::parse_while(std::ostream* os) {
    unsigned long position = lex_.index();
    unsigned int line = lex_.getlineno();
    for (;;) {
        int condition = parse_whileexpr();
        if (condition == cond_failed) return;
        if (condition == cond_false) {
            ignore_block();
            return;
        }
        unsigned long bodyPosition = lex_.index();
        unsigned int bodyLine = lex_.getlineno();
        RenderContext* ctx = RenderContext::active();
        LoopResult r = ctx != nullptr && !ctx->step() ? loop_stop : parse_loopblock(os);
        if (r == loop_eof) return;
        if (r == loop_stop) {
            // @last: skip what is left of the body from its start.
            lex_.seek(bodyPosition);
            lex_.setlineno(bodyLine);
            if (!stopped()) ignore_block();
            return;
        }
        if (lex_.seek(position)) {
            recorderror("Parser internal error in @while");
            return;
        }
        lex_.setlineno(line);
    }
}

void Parser_Impl::parse_foreach(std::ostream* os) {
    TokenType t = lex_.getstricttoken();
    std::string name = ".";
    if (t.type == token_id)
        name = t.value;
    else
        lex_.unget(t);
    Object values;
    if (getparamlist(values)) return;
    Object::PtrType var;
    if (symbols_->impl().getobjectforset(name, symbols_->impl().root(), var)) {
        recorderror("Invalid identifier");
        ignore_block();
        return;
    }
    unsigned long position = lex_.index();
    unsigned int line = lex_.getlineno();

    // The items: array values contribute their elements (absent positions are skipped), a lone
    // empty scalar contributes nothing.
    Object::ArrayType items;
    const Object::ArrayType& list = values.array();
    bool loneEmpty = list.size() == 1 && list[0]->isscalar() && list[0]->scalar().empty();
    if (!loneEmpty) {
        for (const auto& v : list) {
            if (v->isarray()) {
                for (const auto& e : v->array())
                    if (e) items.push_back(e);
            } else {
                items.push_back(v);
            }
        }
    }
    RenderContext* ctx = RenderContext::active();
    for (const auto& item : items) {
        if (ctx != nullptr && !ctx->step()) break;
        *var = *item;
        LoopResult r = parse_loopblock(os);
        lex_.seek(position);
        lex_.setlineno(line);
        if (r == loop_stop) break;
    }
    if (!stopped()) ignore_block();
}

}  // namespace TPT
