// Expressions: eight levels of recursive descent that compute while they parse, and the value
// keywords.

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <sstream>

#include "tpt/parse_impl.h"

namespace TPT {

namespace {

// Compares only the first character of the operator with the given set; the empty check comes
// before value[0] is looked up.
bool isOperator(const TokenType& t, const char* first) {
    return t.type == token_operator && !t.value.empty() && std::strchr(first, t.value[0]) != nullptr;
}

// Arrays and hashes count as 0 in arithmetic instead of failing.
int64_t num(const Object& v) { return v.isscalar() ? str2num(v.scalar().c_str()) : 0; }

// Two's complement arithmetic without overflow traps.
int64_t wrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wrapSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wrapMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }
// Division and remainder by 0 give 0; the one overflowing quotient gives the most negative value.
int64_t safeDiv(int64_t a, int64_t b) {
    if (b == 0) return 0;
    // Dividing the most negative value by -1 overflows in C++, so the quotient is formed as a
    // wrapping negation.
    if (b == -1) return wrapSub(0, a);
    return a / b;
}
int64_t safeMod(int64_t a, int64_t b) {
    // A remainder by -1 is 0 for every number, and computing it with % would overflow for the most
    // negative value.
    if (b == 0 || b == -1) return 0;
    return a % b;
}

// The type is token_integer whatever the text, even an empty one; parse_level7 takes only the
// value from it.
TokenType resultToken(const std::string& text) { return TokenType(token_integer, text); }

}  // namespace

// The calling rule of all levels: v comes in holding the first token of the expression and goes
// out holding its value, while the return value is the first token behind the expression. A caller
// must use that token, since the lexer has already passed it.
TokenType Parser_Impl::parse_level0(Object& v) {
    if (v.token().type == token_eof) {
        recorderror("Unexpected end of file");
        return v.token();
    }
    // Parentheses come back here through parse_level6, so this is where their recursion depth is
    // bounded.
    NestGuard guard(*this);
    if (!guard.ok()) {
        // Too deep: the token stays the value and ends the enclosing list.
        return v.token();
    }
    return parse_level1(v);
}

// One binary level: operands come from next, and while the left value is a scalar and the
// lookahead is one of this level's operators, the two numbers combine into the new left value.
template <class Matches, class Combine>
TokenType Parser_Impl::parse_binary(Object& v, TokenType (Parser_Impl::*next)(Object&), Matches matches,
                                    Combine combine) {
    // Combining inside the loop makes operators group to the left: 10 - 3 - 2 gives 7, then 5. The
    // right operand is parsed by the next level, which has already taken any tighter operators. If
    // v is not a scalar, the operator is left unconsumed and returned as the lookahead.
    TokenType la = (this->*next)(v);
    while (v.isscalar() && matches(la)) {
        // Copied because la is overwritten while the right operand is parsed.
        std::string op = la.value;
        Object right(lex_.getstricttoken());
        la = (this->*next)(right);
        v = combine(op, num(v), num(right));
    }
    return la;
}

// The three logical operators share one level and group to the left, so 1 || 0 && 0 is (1 || 0) &&
// 0, which is 0. There is no short circuit: both operands are parsed and computed, including macro
// calls in them.
TokenType Parser_Impl::parse_level1(Object& v) {
    return parse_binary(
        v, &Parser_Impl::parse_level2,
        [](const TokenType& t) {
            return t.type == token_operator && (t.value == "&&" || t.value == "||" || t.value == "^^");
        },
        [](const std::string& op, int64_t x, int64_t y) -> std::string {
            bool a = x != 0;
            bool b = y != 0;
            bool r = op == "&&" ? (a && b) : op == "||" ? (a || b) : (a != b);
            return r ? "1" : "0";
        });
}

// Operands are compared as integers, and a chain compares the earlier result: 3 > 2 > 1 becomes 1
// > 1, which is 0. An operator not listed here leaves the left number.
TokenType Parser_Impl::parse_level2(Object& v) {
    return parse_binary(
        v, &Parser_Impl::parse_level3, [](const TokenType& t) { return t.type == token_relop; },
        [](const std::string& op, int64_t a, int64_t b) {
            int64_t r;
            if (op == "==")
                r = a == b;
            else if (op == "!=")
                r = a != b;
            else if (op == "<")
                r = a < b;
            else if (op == ">")
                r = a > b;
            else if (op == "<=")
                r = a <= b;
            else if (op == ">=")
                r = a >= b;
            else
                r = a;
            return num2str(r);
        });
}

// In 2 + 3 * 4 the right operand comes from parse_level4 as 12, so the sum is 14.
TokenType Parser_Impl::parse_level3(Object& v) {
    return parse_binary(
        v, &Parser_Impl::parse_level4, [](const TokenType& t) { return isOperator(t, "+-"); },
        [](const std::string& op, int64_t a, int64_t b) { return num2str(op[0] == '+' ? wrapAdd(a, b) : wrapSub(a, b)); });
}

// Integer division cuts off before the next step: 7 / 2 * 2 is 3 * 2, which is 6.
TokenType Parser_Impl::parse_level4(Object& v) {
    return parse_binary(
        v, &Parser_Impl::parse_level5, [](const TokenType& t) { return isOperator(t, "*/%"); },
        [](const std::string& op, int64_t a, int64_t b) {
            return num2str(op[0] == '*' ? wrapMul(a, b) : op[0] == '/' ? safeDiv(a, b) : safeMod(a, b));
        });
}

// The operand is read by parse_level6, so a sign binds tighter than any binary operator and takes
// in just one value or parenthesis. A second sign directly behind the first stays a token, and the
// expression fails.
TokenType Parser_Impl::parse_level5(Object& v) {
    if (!v.istoken() || !isOperator(v.token(), "+-!")) return parse_level6(v);
    TokenType op = v.token();
    Object operand(lex_.getstricttoken());
    TokenType la = parse_level6(operand);
    if (!operand.isscalar()) {
        // The expression fails: its first token ends the enclosing list.
        return op;
    }
    int64_t n = num(operand);
    if (op.value[0] == '!')
        v = n == 0 ? "1" : "0";
    else
        v = num2str(op.value[0] == '-' ? wrapSub(0, n) : n);
    return la;
}

// parse_level7 leaves an opening parenthesis in v as a token and returns the token behind it,
// which starts the inner expression. For (2 + 3) * 4, v becomes 5 and the token after the closing
// parenthesis, *, is returned to parse_level4. If the parenthesis is not closed, v still keeps the
// inner value.
TokenType Parser_Impl::parse_level6(Object& v) {
    TokenType la = parse_level7(v);
    if (!v.istoken() || v.token().type != token_openparen) return la;
    Object inner(la);
    la = parse_level0(inner);
    v = inner;
    if (la.type == token_closeparen) return lex_.getstricttoken();
    recorderror("Syntax error, expected )");
    return la;
}

// Replaces the token in v by its value and reads one token ahead. An undefined identifier becomes
// an empty string without an error. A token that starts no value stays in v as a token, which
// parse_level5 and parse_level6 rely on.
TokenType Parser_Impl::parse_level7(Object& v) {
    TokenType t = v.token();
    switch (t.type) {
        case token_id: {
            Object::PtrType p;
            if (!symbols_->impl().getobjectforget(t.value, symbols_->impl().root(), p) && p) {
                Object copy(*p);
                v = copy;
            } else {
                v = std::string();
            }
            break;
        }
        case token_usermacro: {
            std::ostringstream captured;
            RenderContext* ctx = RenderContext::active();
            if (ctx != nullptr) {
                // The limited stream writes into the buffer of captured, so captured.str() below
                // holds the output in both cases.
                LimitedStream limited(captured.rdbuf(), *ctx, true);
                usercall(t.value, &limited);
            } else {
                usercall(t.value, &captured);
            }
            v = captured.str();
            break;
        }
        case token_integer:
        case token_string: v = t.value; break;
        default:
            if (isvaluekeyword(t.type)) v = parse_valuekeyword(t.type).value;
            break;
    }
    return lex_.getstricttoken();
}

// ---- value keywords ----

bool Parser_Impl::isvaluekeyword(TokenTypes type) {
    // Keep this list in step with parse_valuekeyword: its default branch is parse_ishash, so a
    // type added only here would be handled as that test.
    return type == token_compare || type == token_empty || type == token_size || type == token_rand ||
           type == token_isscalar || type == token_isarray || type == token_ishash;
}

TokenType Parser_Impl::parse_valuekeyword(TokenTypes type) {
    switch (type) {
        case token_compare: return parse_compare();
        case token_empty: return parse_empty();
        case token_size: return parse_size();
        case token_rand: return parse_rand();
        case token_isscalar: return parse_isscalar();
        case token_isarray: return parse_isarray();
        default: return parse_ishash();
    }
}

// Mixing in the process id gives processes started in the same second different seeds. The bits
// set by | keep the words from being 0; y_ above all, because the shifts and xors in random32
// would leave a zero there for good.
void Parser_Impl::srandom32() {
    uint32_t t = static_cast<uint32_t>(std::time(nullptr));
    uint32_t seed = t ^ (t << 16) ^ (2u * static_cast<uint32_t>(::getpid()));
    c_ = 0;
    x_ = seed | 1u;
    y_ = seed | 2u;
    z_ = seed | 4u;
    w_ = seed | 8u;
    seeded_ = true;
}

// Adds three sequences, x_ by multiplication, y_ by shifts and w_ by sums with a carry, all modulo
// 2^32. The sum t stays below 2^31, so the carry c_ is 0 or 1.
uint32_t Parser_Impl::random32() {
    if (!seeded_) srandom32();
    x_ = 69069u * x_ + 1u;
    y_ ^= y_ << 13;
    y_ ^= y_ >> 17;
    y_ ^= y_ << 5;
    uint32_t t = (w_ >> 3) + (z_ >> 2) + (c_ >> 1);
    // The new z_ and w_ need the values from before this step, and c_ is replaced first.
    uint32_t oldZ = z_;
    uint32_t oldW = w_;
    uint32_t oldC = c_;
    c_ = t >> 30;
    z_ = oldW;
    w_ = oldZ + 2u * oldW + oldC;
    return x_ + y_ + w_;
}

TokenType Parser_Impl::parse_rand() {
    Object values;
    if (getparamlist(values)) return resultToken("");
    const Object::ArrayType& list = values.array();
    // Without a usable argument the results run from 0 to 4294967294; with @rand(6) they run from
    // 0 to 5.
    int64_t m = 4294967295LL;
    if (!list.empty()) {
        if (list[0]->isscalar())
            m = str2num(list[0]->scalar().c_str());
        else
            recorderror("Error: Expected scalar expression");
        if (list.size() > 1) recorderror("Warning: @rand takes zero or one arguments");
    }
    // The most negative modulus cannot be negated, but r is below 2^32 and thus is its own
    // remainder.
    int64_t r = static_cast<int64_t>(random32());
    // @rand(0) gives 0; a negative modulus acts as its magnitude.
    int64_t result = m == 0 || m == std::numeric_limits<int64_t>::min() ? (m == 0 ? 0 : r) : r % (m < 0 ? -m : m);
    return resultToken(num2str(result));
}

// Adds up all parameters: an array counts its positions, a hash two per entry, a non-empty scalar
// one. An array of 3, a hash of 2 entries and "x" give 3 + 4 + 1 = 8.
TokenType Parser_Impl::parse_size() {
    Object values;
    if (getparamlist(values)) return resultToken("");
    int64_t n = 0;
    for (const auto& v : values.array()) {
        if (v->isarray())
            n += static_cast<int64_t>(v->array().size());
        else if (v->ishash())
            n += 2 * static_cast<int64_t>(v->hash().size());
        else if (v->isscalar() && !v->scalar().empty())
            n += 1;
    }
    return resultToken(num2str(n));
}

// No parameter counts as empty and gives "1"; an array or hash records an error and gives an empty
// result.
TokenType Parser_Impl::parse_empty() {
    Object values;
    if (getparamlist(values)) return resultToken("");
    const Object::ArrayType& list = values.array();
    if (list.empty()) return resultToken("1");
    std::string result;
    if (list[0]->isscalar())
        result = list[0]->scalar().empty() ? "1" : "0";
    else
        recorderror("Error: Expected scalar expression");
    if (list.size() > 1) recorderror("Warning: @empty takes one argument");
    return resultToken(result);
}

// Only the first parameter is tested, and with none the answer is "0".
TokenType Parser_Impl::parse_kindtest(Object::obj_types kind, const char* warning) {
    Object values;
    if (getparamlist(values)) return resultToken("");
    const Object::ArrayType& list = values.array();
    if (list.empty()) return resultToken("0");
    if (list.size() > 1) recorderror(warning);
    return resultToken(list[0]->gettype() == kind ? "1" : "0");
}

TokenType Parser_Impl::parse_isarray() {
    return parse_kindtest(Object::obj_array, "Warning: @isarray ignoring extra parameters");
}

TokenType Parser_Impl::parse_ishash() {
    return parse_kindtest(Object::obj_hash, "Warning: @ishash ignoring extra parameters");
}

TokenType Parser_Impl::parse_isscalar() {
    return parse_kindtest(Object::obj_scalar, "Warning: @isscalar ignoring extra parameters");
}

// Compares text, not numbers: "10" against "9" gives -1 because '1' sorts before '9'. A single
// parameter records an error and still gives -1.
TokenType Parser_Impl::parse_compare() {
    Object values;
    if (getparamlist(values)) return resultToken("");
    const Object::ArrayType& list = values.array();
    if (list.size() < 2) {
        recorderror("Error: @compare takes two parameters");
        return resultToken(list.size() == 1 ? "-1" : "");
    }
    if (list.size() > 2) recorderror("Warning: @compare ignoring extra parameter(s)");
    if (!list[0]->isscalar() || !list[1]->isscalar()) {
        recorderror("Error: Expected scalar expression");
        return resultToken("");
    }
    int c = std::strcmp(list[0]->scalar().c_str(), list[1]->scalar().c_str());
    // strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
    return resultToken(c < 0 ? "-1" : c > 0 ? "1" : "0");
}

}  // namespace TPT
