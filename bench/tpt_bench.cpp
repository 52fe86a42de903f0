// Template rendering time per byte: a typical page and large templates of 1, 2 and 4 MB made of
// text, names, loops and conditions. Rendering must grow linearly with the template size. The
// reference is copying the same template text through a string stream in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tpt/parse.h"

namespace {

using Clock = std::chrono::steady_clock;

// One section of about 1 KB: text, names, a loop over ten items and a condition.
const char kSection[] =
    "<div class=\"row\"><h2>${title}</h2><p>Device ${device.name} (${device.model}) of ${user.name},\n"
    "firmware ${device.version}, serial ${device.serial}. Some ordinary body text follows here so that\n"
    "the section has the mix of plain text and markup that real pages have.</p>\n"
    "<ul>@foreach item (items) {<li class=\"${item}\">${item}: ${labels.a} ${labels.b}</li>}</ul>\n"
    "@if(count > 5) {<p>many: ${count}</p>} @else {<p>few</p>}\n"
    "<table><tr><td>${device.name}</td><td>${device.model}</td><td>${device.version}</td></tr>\n"
    "<tr><td>${labels.a}</td><td>${labels.b}</td><td>${title}</td></tr></table>\n"
    "<p>More static text, long enough to weigh like a paragraph of a real page, with an escaped\n"
    "\\$ sign and a comment @# that is dropped\nand a closing line.</p></div>\n";

std::string makeTemplate(std::size_t bytes) {
    std::string t;
    t.reserve(bytes + sizeof kSection);
    while (t.size() < bytes) t += kSection;
    return t;
}

TPT::Symbols makeSymbols() {
    TPT::Symbols s(true);
    s.set("title", "Status");
    s.set("user.name", "Ann");
    s.set("device.name", "camera-1");
    s.set("device.model", "C100");
    s.set("device.version", "4.4.0");
    s.set("device.serial", "0123456789");
    s.set("labels", std::map<std::string, std::string>{{"a", "alpha"}, {"b", "beta"}});
    s.set("items", std::vector<std::string>{"i0", "i1", "i2", "i3", "i4", "i5", "i6", "i7", "i8", "i9"});
    s.set("count", "7");
    return s;
}

// Best of `rounds` runs, in seconds.
template <class F>
double best(int rounds, F f) {
    double bestTime = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        f();
        bestTime = std::min(bestTime, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return bestTime;
}

struct Result {
    double render;
    double copy;
    std::size_t output;
};

Result measure(const std::string& text, const TPT::Symbols& symbols, int rounds) {
    TPT::Limits limits;
    limits.maxsteps = 100000000;  // the large templates loop more often than one page may
    Result r{};
    r.render = best(rounds, [&] {
        TPT::Parser p(text.data(), text.size(), symbols);
        p.setlimits(limits);
        std::ostringstream os;
        if (p.run(os)) std::fprintf(stderr, "unexpected template errors\n");
        r.output = static_cast<std::size_t>(os.tellp());
    });
    r.copy = best(rounds, [&] {
        std::ostringstream os;
        os.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (static_cast<std::size_t>(os.tellp()) != text.size()) std::fprintf(stderr, "copy failed\n");
    });
    return r;
}

}  // namespace

int main() {
    TPT::Symbols symbols = makeSymbols();

    std::string page = makeTemplate(8 * 1024);
    Result p = measure(page, symbols, 200);
    std::printf("typical page: %zu bytes -> %zu bytes, %.1f us per render, %.1f ns per template byte, "
                "%.1f x the copy reference\n",
                page.size(), p.output, p.render * 1e6, p.render * 1e9 / page.size(), p.render / p.copy);

    std::printf("%8s %12s %12s %14s %10s\n", "size", "render ms", "ns/byte", "x copy ref", "x 1 MB");
    double perByte1 = 0;
    for (std::size_t mb : {1, 2, 4}) {
        std::string text = makeTemplate(mb << 20);
        Result r = measure(text, symbols, 5);
        double perByte = r.render * 1e9 / text.size();
        if (mb == 1) perByte1 = perByte;
        std::printf("%6zu MB %12.1f %12.1f %14.1f %10.2f\n", mb, r.render * 1e3, perByte, r.render / r.copy,
                    r.render / (perByte1 * 1e-9 * (1 << 20)));
    }
    return 0;
}
