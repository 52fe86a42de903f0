/*
 * Converts between decimal text and 64-bit integers and builds the sum and average functions on
 * that. Both let addup() gather total and count, then write the result as text.
 */
#include <string>

#include "tpt/funcs.h"

namespace TPT {

int64_t str2num(const char* text) {
    bool negative = *text == '-';
    if (negative) ++text;
    // Unsigned arithmetic makes overflow wrap modulo 2 to the 64th, where signed overflow would be
    // undefined. "-12" builds 12, then negates it; an empty text gives 0.
    uint64_t value = 0;
    for (; *text; ++text) value = value * 10u + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*text)) - 48);
    if (negative) value = 0u - value;
    return static_cast<int64_t>(value);
}

void num2str(int64_t value, std::string& text) { text = std::to_string(value); }

std::string num2str(int64_t value) { return std::to_string(value); }

namespace {
// Adds the scalar arguments and the scalar elements of array arguments (one level deep);
// false when an argument of another kind was met.
bool addup(const Object& args, int64_t& total, int64_t& count) {
    bool allKnown = true;
    uint64_t sum = 0;
    for (const auto& a : args.array()) {
        if (a->isscalar()) {
            sum += static_cast<uint64_t>(str2num(a->scalar().c_str()));
            ++count;
        } else if (a->isarray()) {
            for (const auto& e : a->array()) {
                // Null or non-scalar elements are skipped and, unlike such arguments at the top
                // level, don't make the result false.
                if (e && e->isscalar()) {
                    sum += static_cast<uint64_t>(str2num(e->scalar().c_str()));
                    ++count;
                }
            }
        } else {
            allKnown = false;
        }
    }
    total = static_cast<int64_t>(sum);
    return allKnown;
}
}  // namespace

bool func_sum(std::ostream& os, Object& args) {
    int64_t total = 0;
    int64_t count = 0;
    // The total of what could be added is written even when the return value reports an error.
    bool ok = addup(args, total, count);
    os << num2str(total);
    return !ok;
}

bool func_avg(std::ostream& os, Object& args) {
    int64_t total = 0;
    int64_t count = 0;
    addup(args, total, count);
    int64_t result = 0;
    // Integer division drops the fraction: 1, 2 and 4 give 7 / 3 = 2. With nothing to count the
    // result stays 0.
    if (count != 0) result = (total == INT64_MIN && count == -1) ? total : total / count;
    os << num2str(result);
    return false;
}

}  // namespace TPT
