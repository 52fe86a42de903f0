/*
 * Repeats a block while its condition, parsed anew from the source on each pass, is nonzero.
 */
#include "tpt/parse_impl.h"

namespace TPT {

Parser_Impl::Condition Parser_Impl::parse_whileexpr() { return readcondition(); }

void Parser_Impl::parse_while(std::ostream* os) {
    // This is the start of the condition, not of the body, so going back here evaluates it again.
    unsigned long position = lex_.index();
    unsigned int line = lex_.getlineno();
    for (;;) {
        Condition condition = parse_whileexpr();
        if (condition == cond_failed) return;
        if (condition == cond_false) {
            ignore_block();
            return;
        }
        unsigned long bodyPosition = lex_.index();
        unsigned int bodyLine = lex_.getlineno();
        RenderContext* ctx = RenderContext::active();
        // A refused step is treated like @last: the body does not run and the loop ends.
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

}  // namespace TPT
