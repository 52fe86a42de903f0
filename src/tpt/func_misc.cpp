/*
 * Writes the scalar arguments in order; another kind is skipped and makes it return true.
 */
#include "tpt/funcs.h"

namespace TPT {

bool func_concat(std::ostream& os, Object& args) {
    bool error = false;
    for (const auto& a : args.array()) {
        if (a->isscalar())
            os << a->scalar();
        else
            error = true;
    }
    return error;
}

}  // namespace TPT
