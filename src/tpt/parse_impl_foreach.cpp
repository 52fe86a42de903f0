/*
 * Runs a block once per item, assigning the item to the loop variable before each pass. The
 * parameter values are first flattened into one list of items, then the lexer is sent back to the
 * block start after each pass. When the loop is over the block is skipped, so parsing goes on
 * behind it.
 */
#include "tpt/parse_impl.h"

namespace TPT {

void Parser_Impl::parse_foreach(std::ostream* os) {
    TokenType t = lex_.getstricttoken();
    // Without an identifier the variable is named "." and the token goes back to the lexer.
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
        // Rewinding even after the last pass leaves the lexer at the block, where ignore_block
        // must start.
        lex_.seek(position);
        lex_.setlineno(line);
        if (r == loop_stop) break;
    }
    if (!stopped()) ignore_block();
}

}  // namespace TPT
