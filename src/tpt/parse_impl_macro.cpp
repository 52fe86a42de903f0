/*
 * Defines user macros and calls them. parse_macro stores the parameter names, the unparsed body
 * and its line in macros_; user_macro binds arguments to those names in the root symbol hash and
 * lets a nested parser run the body. Parameters are therefore ordinary root symbols during the
 * call, and what they hid is put back afterwards.
 */
#include "tpt/parse_impl.h"
#include "tpt/symbols_impl.h"

namespace TPT {

void Parser_Impl::parse_macro() {
    if (blockdepth_ > 0) {
        recorderror("Macro may not be defined in sub-block");
        return;
    }
    TokenType t;
    if (getnextstrict(t)) return;
    if (t.type != token_openparen) {
        recorderror("Expected macro declaration");
        return;
    }
    if (getnextstrict(t)) return;
    if (t.type != token_id) {
        recorderror("Macro requires name parameter");
        return;
    }
    std::string name = t.value;
    Macro macro;
    getnextstrict(t);
    if (t.type == token_comma) {
        for (;;) {
            getnextstrict(t);
            if (t.type != token_id) {
                recorderror("Syntax error, expected identifier", &t);
                return;
            }
            // user_macro uses the name directly as a key of the root hash, so a name with an index
            // or member part would not work there.
            if (t.value.find_first_of("{[") != std::string::npos) {
                recorderror("Syntax error, invalid parameter name", &t);
                return;
            }
            macro.params.push_back(t.value);
            getnextstrict(t);
            if (t.type == token_closeparen) break;
            if (t.type != token_comma) {
                recorderror("Syntax error, expected comma or close parenthesis", &t);
                return;
            }
        }
    } else if (t.type == token_eof) {
        recorderror("Unexpected end of file");
        return;
    } else if (t.type != token_closeparen) {
        recorderror("Expected close parenthesis", &t);
        return;
    }
    std::string body;
    if (lex_.getblock(body, macro.line)) {
        recorderror("Expected macro body {}");
        return;
    }
    // The table is changed only here, once the whole declaration has been read, so a faulty one
    // leaves an earlier macro of that name in place.
    macro.body = std::make_shared<const std::string>(std::move(body));
    (*macros_)[name] = std::move(macro);
}

void Parser_Impl::user_macro(const std::string& name, std::ostream* os) {
    Object args;
    if (getparamlist(args)) return;
    // The first character of the name is dropped for the lookup; substr(1) on an empty string
    // would throw, hence the test.
    auto it = macros_->find(name.empty() ? name : name.substr(1));
    if (it == macros_->end()) {
        recorderror("Undefined macro: " + excerpt(name));
        return;
    }
    // A copy (the body shared): the body may include a file that defines the macro anew.
    const Macro macro = it->second;
    NestGuard guard(*this);
    // Leaving here is possible because no parameter has been bound yet.
    if (!guard.ok() || !entersub()) return;

    Symbols_Impl& impl = symbols_->impl();
    Object::HashType& root = impl.root().hash();
    std::vector<Object::PtrType> saved(macro.params.size());
    const Object::ArrayType& values = args.array();
    // A null entry in saved means the name had no value before. Surplus arguments are ignored and
    // missing ones become a new scalar: two parameters called with one argument leave the second
    // with obj_scalar.
    for (std::size_t i = 0; i < macro.params.size(); ++i) {
        const std::string& p = macro.params[i];
        Object::PtrType old;
        if (!impl.getobjectforget(p, impl.root(), old)) saved[i] = old;
        root[p] = std::make_shared<Object>(i < values.size() ? *values[i] : Object(Object::obj_scalar));
    }
    {
        Parser_Impl sub(*this, new Buffer(macro.body), macro.line);
        RenderScope scope(sub, limits_);
        sub.parse_block(os);
        // The body's error lines are not reported to the caller.
    }
    // The hash is fetched again because the body has run since the first reference was taken.
    Object::HashType& after = impl.root().hash();
    for (std::size_t i = 0; i < macro.params.size(); ++i) {
        if (saved[i])
            after[macro.params[i]] = saved[i];
        else
            after.erase(macro.params[i]);
    }
}

}  // namespace TPT
