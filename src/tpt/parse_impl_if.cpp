/*
 * Evaluates an if chain while parsing it and runs at most one branch. readcondition turns a
 * parameter list into true, false or failed, and parse_ifexpr runs or skips the block behind it.
 * parse_if then walks the elsif and else parts, passing over their blocks once one was taken.
 */
#include "tpt/parse_impl.h"

namespace TPT {

Parser_Impl::Condition Parser_Impl::readcondition() {
    Object values;
    if (getparamlist(values)) return cond_failed;
    const Object::ArrayType& list = values.array();
    if (list.empty()) {
        recorderror("Syntax error, expected expression");
        return cond_failed;
    }
    if (list.size() > 1) recorderror("Warning: extra parameters ignored");
    if (!list[0]->isscalar()) {
        recorderror("Error: Excpected scalar expression");
        return cond_failed;
    }
    // The value is tested as an integer: "2" is true, "0" is false.
    return str2num(list[0]->scalar().c_str()) != 0 ? cond_true : cond_false;
}

bool Parser_Impl::parse_ifexpr(std::ostream* os) {
    switch (readcondition()) {
        case cond_true: parse_block(os); return true;
        case cond_false: ignore_block(); return false;
        default: return false;
    }
}

void Parser_Impl::parse_if(std::ostream* os) {
    bool taken = parse_ifexpr(os);
    for (;;) {
        // Saved before the lookahead, so a token that is neither elsif nor else can be read again
        // by the caller.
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

}  // namespace TPT
