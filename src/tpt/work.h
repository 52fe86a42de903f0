#pragma once

// The weights of a rendering's work budget.

namespace TPT {

// What a rendering's work budget counts. A unit is about 25 ns of CPU time on the optimised build
// (about the time of copying one element or 16 bytes of text); the weights are measured there, so
// that a rendering that spends its whole budget takes about the same time, half a second, whatever
// it spends it on.
struct Work {
    static constexpr unsigned kTextBytes = 16;   // bytes of text copied per unit
    static constexpr unsigned kLexedBytes = 4;   // bytes read by the lexer per unit
    // A strict token (a directive's parameters, an expression) is copied and scanned several times
    // on its way through the expression evaluator: each of its bytes weighs as this many bytes read.
    static constexpr unsigned kStrictTokenBytes = 12;
    static constexpr unsigned kStep = 8;         // one loop iteration
    static constexpr unsigned kCall = 128;       // one include, macro call or rendered name
    static constexpr unsigned kEntry = 8;        // one symbol of a table copied for a rendering
    static constexpr unsigned kFileLookup = 1000;  // looking up an include name on disk
    static constexpr unsigned kWalked = 4;       // one element visited in a search for a cycle
    static constexpr unsigned kDeepCopied = 8;   // one element made by a deep copy
};

}  // namespace TPT
