/*
 * Fills the table of built-in functions and runs calls to named functions from a template. A call
 * goes to the function table first and becomes a macro call when the name is not there, so a
 * function hides a macro of the same name. Arguments are read from the lexer before the function
 * runs, and its failures become error lines.
 */
#include <sstream>

#include "tpt/parse_impl.h"

namespace TPT {

void Parser_Impl::installfuncs() {
    static const struct {
        const char* name;
        ParserFunc func;
    } builtins[] = {
        {"sum", func_sum},       {"avg", func_avg},       {"length", func_length}, {"substr", func_substr},
        {"uc", func_uc},         {"lc", func_lc},         {"concat", func_concat}, {"eval", func_concat},
        {"lpad", func_lpad},     {"rpad", func_rpad},     {"repeat", func_repeat},
        {"html", func_html},     {"urlencode", func_urlencode},
    };
    for (const auto& b : builtins) ownfuncs_[b.name] = b.func;
}

bool Parser_Impl::isuserfunc(const std::string& name) const {
    std::string key = !name.empty() && name[0] == '@' ? name.substr(1) : name;
    return funcs_->count(key) != 0;
}

void Parser_Impl::usercall(const std::string& name, std::ostream* os) {
    if (isuserfunc(name))
        userfunc(name, os);
    else
        user_macro(name, os);
}

void Parser_Impl::userfunc(const std::string& name, std::ostream* os) {
    Object args;
    // On a failed list the function is not called; getparamlist has dealt with the error.
    if (getparamlist(args)) return;
    // The first character is dropped unchecked, so the name must still carry its '@': "@sum" looks
    // up "sum".
    auto it = funcs_->find(name.empty() ? name : name.substr(1));
    if (it == funcs_->end()) return;
    // In check mode functions still run; what they write goes nowhere.
    std::ostream discard(nullptr);
    std::ostream& out = os != nullptr ? *os : discard;
    // An exception must not leave here, or it would end the whole rendering instead of adding one
    // error line.
    try {
        if (it->second(out, args)) recorderror("Error reported by function " + excerpt(name) + "()");
    } catch (const std::exception& e) {
        recorderror("EXCEPTION caused by function " + excerpt(name) + "():" + excerpt(e.what()));
    } catch (...) {
        recorderror("EXCEPTION caused by function " + excerpt(name) + "()");
    }
}

}  // namespace TPT
