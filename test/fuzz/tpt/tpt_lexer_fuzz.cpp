// Fuzz entry for the template lexer: the input is read as loose and as strict tokens, and brace
// blocks are skipped and captured, with the lexer moving back as loops do.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tpt/lexical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    for (int mode = 0; mode < 4; ++mode) {
        TPT::Buffer buffer(text, size);
        TPT::Lex lex(buffer);
        std::string block;
        unsigned int line = 0;
        for (size_t guard = 0; guard <= size + 1; ++guard) {
            TPT::TokenType t;
            if (mode == 0) {
                t = lex.getloosetoken();
            } else if (mode == 1) {
                t = lex.getstricttoken();
            } else if (mode == 2) {
                lex.ignoreblock();
                t = lex.getloosetoken();
            } else {
                unsigned long before = lex.index();
                lex.getblock(block, line);
                t = lex.getloosetoken();
                // Go back once to re-read, as a loop body is re-read.
                if (guard == 0 && lex.index() > before) {
                    lex.seek(before);
                    lex.unget(t);
                }
            }
            (void)TPT::toktypestr(t);
            if (t.type == TPT::token_eof && !buffer) break;
        }
    }
    return 0;
}
