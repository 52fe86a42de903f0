/*
 * Runs a template text through a Parser over an in-memory Buffer, with the caller's symbols if
 * given.
 */
#include "tpt/funcs.h"
#include "tpt/parse.h"

namespace TPT {

std::string eval(const std::string& text, const Symbols* symbols) {
    Buffer buffer(text.data(), text.size());
    if (symbols != nullptr) {
        Parser parser(buffer, *symbols);
        return parser.run();
    }
    Parser parser(buffer);
    return parser.run();
}

}  // namespace TPT
