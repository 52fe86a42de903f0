// The configuration file comes from the user's disk: any bytes must be read, applied and
// written back without a crash. Beyond that, for every input:
// - round trip: the rewritten text, read into a store at its defaults, gives the same values
//   and is rewritten to the same text;
// - the secret: a gspMasterSecretKey line in one of the layouts a hand-edited file may have
//   (byte-order mark, white space around the key, CR LF or CR-only line ends) is applied and
//   kept by the rewrite, and its value never appears in the log;
// - a mistyped secret (no-break, zero-width or other Unicode spaces, another case, quotes, a
//   backslash continuation) names no known key: its value never appears in the log either, and
//   the rewrite keeps its lines as they were;
// - a secret line the reader refuses (its value holds a NUL byte or another control character)
//   is kept as it was by the rewrite, and its value never appears in the log.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "base/configuration_impl.h"
#include "base/log.h"
#include "support/log_capture.h"

namespace {

const std::string kSecret = "fuzz-secret-7Qx2";
const std::string kCommentedSecret = "fuzz-old-secret-9Kd4";
const std::string kHiddenSecret = "fuzz-hidden-3Vb8";
const std::string kRefusedSecret = "fuzz-refused-5Wm1";
const char* const kLineEnds[] = {"\n", "\r\n", "\r"};
// '|' separates lines.
const char* const kUnrecognisedLines[] = {
    "\xC2\xA0gspMasterSecretKey=%",
    "gspMaster\xE2\x80\x8BSecretKey=%",
    "gspMasterSecretKey\xE2\x80\x83=%",
    "\xE3\x80\x80gspMasterSecretKey = %",
    "GSPMASTERSECRETKEY=%",
    "gspmastersecretkey=%",
    "GspMasterSecretKey=%",
    "\"gspMasterSecretKey\"=%",
    "'gspMasterSecretKey'=%",
    "gspMaster\\|SecretKey=%",
    "gspMasterSecretKey=\\|%",
};
const char* const kSecretLines[] = {
    "gspMasterSecretKey=%",
    "gspMasterSecretKey\v=\v%",
    "\t gspMasterSecretKey = %\f",
    "gspMasterSecretKey=% # note",
};

// Secret lines whose value the reader refuses; '%' is the value. std::string: they hold NUL.
using namespace std::string_literals;
const std::string kRefusedSecretLines[] = {
    "gspMasterSecretKey=%\0tail"s,
    "\tgspMasterSecretKey = \0%"s,
    "gspMasterSecretKey=%\x01",
    "gspMasterSecretKey=%\x1b[2J",
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "config fuzz check failed: %s\n", what);
    std::abort();
}

std::string withValue(const std::string& layout, const std::string& value) {
    std::string line = layout;
    line.replace(line.find('%'), 1, value);
    return line;
}

// Every key the file may set back at its built-in value.
void resetToDefaults(telvo::ConfigurationImpl& impl) {
    for (int i = 0; i < telvo::ck_count; ++i) {
        telvo::ConfigItem& item = impl.item(i);
        if (item.fromFile && !item.setFromString(item.asSaveString(true))) {
            fail("a built-in value does not parse");
        }
    }
    impl.setHosts(false);
}

std::vector<std::string> currentValues(const telvo::ConfigurationImpl& impl) {
    std::vector<std::string> out;
    for (int i = 0; i < telvo::ck_count; ++i) {
        out.push_back(impl.item(i).asSaveString(false));
    }
    return out;
}

std::string rewritten(telvo::ConfigurationImpl& impl) {
    std::ostringstream out;
    if (!impl.updateTo(out)) {
        fail("the text could not be built");
    }
    return out.str();
}

void applyText(telvo::ConfigurationImpl& impl, const std::string& text) {
    std::istringstream in(text);
    impl.updateFrom(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static telvo::Configuration& config = []() -> telvo::Configuration& {
        char dir[] = "/tmp/telvo-config-fuzz-XXXXXX";
        telvo::Configuration& c = *telvo::Configuration::instance;
        if (mkdtemp(dir) != nullptr) {
            c.readConfigFile(dir, true, "");  // makes the keys readable; the file is not needed
            std::filesystem::remove_all(dir);
        }
        // Every line the reader can log, the trace lines included.
        telvo::Log::enableString("CONFIG.trace", __FILE__, __LINE__);
        return c;
    }();
    static telvo::test::ScopedCapture* log = new telvo::test::ScopedCapture();

    const std::string input(reinterpret_cast<const char*>(data), size);
    if (input.find(kSecret) != std::string::npos || input.find(kCommentedSecret) != std::string::npos ||
        input.find(kHiddenSecret) != std::string::npos || input.find(kRefusedSecret) != std::string::npos) {
        return 0;  // the input itself would put the value into the log
    }
    // The first byte chooses the layout; the rest is the user's part of the file.
    const unsigned choice = size > 0 ? data[0] : 0;
    const std::string lineEnd = kLineEnds[choice % 3];
    const char* secretLine = kSecretLines[(choice / 3) % 4];
    std::string file;
    if (choice & 0x80) {
        file += "\xEF\xBB\xBF" + withValue("#gspMasterSecretKey=%", kCommentedSecret) + lineEnd;
    }
    // The second byte chooses a mistyped secret, placed before the user's part or after it.
    const unsigned hiddenChoice = size > 1 ? data[1] : 0;
    std::vector<std::string> hiddenLines;
    {
        std::string layout = withValue(kUnrecognisedLines[hiddenChoice % (sizeof kUnrecognisedLines / sizeof(char*))],
                                       kHiddenSecret);
        for (size_t start = 0;;) {
            const size_t bar = layout.find('|', start);
            hiddenLines.push_back(layout.substr(start, bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
    }
    std::string hidden;
    for (const std::string& line : hiddenLines) hidden += line + lineEnd;
    const std::string user = input.substr(size > 0 ? 1 : 0) + lineEnd;
    file += (hiddenChoice & 0x80) ? user + hidden : hidden + user;
    // Bits 4-6 of the second byte choose a refused secret line, before the applied one.
    const unsigned refusedChoice = (hiddenChoice >> 4) & 7;
    const size_t refusedCount = sizeof kRefusedSecretLines / sizeof kRefusedSecretLines[0];
    const std::string refusedLine =
        refusedChoice < refusedCount ? withValue(kRefusedSecretLines[refusedChoice], kRefusedSecret) : std::string();
    if (!refusedLine.empty()) file += refusedLine + lineEnd;
    file += withValue(secretLine, kSecret) + lineEnd;

    telvo::ConfigurationImpl& impl = config.impl();
    std::lock_guard<std::recursive_mutex> lock(impl.mutex_);
    resetToDefaults(impl);
    (*log)->clear();
    applyText(impl, file);
    if (impl.typed<telvo::ConfigString>(telvo::ck_gspMasterSecretKey).getValue(false) != kSecret) {
        fail("the secret line was not applied");
    }
    for (const std::string& line : (*log)->lines()) {
        if (line.find(kSecret) != std::string::npos || line.find(kCommentedSecret) != std::string::npos ||
            line.find(kHiddenSecret) != std::string::npos || line.find(kRefusedSecret) != std::string::npos) {
            fail("a secret value reached the log");
        }
    }

    const std::vector<std::string> first = currentValues(impl);
    const std::string text = rewritten(impl);
    if (text.find("\ngspMasterSecretKey=" + kSecret + " ") == std::string::npos) {
        fail("the rewrite lost the secret");
    }
    for (const std::string& line : hiddenLines) {
        // The line of a continuation that holds the known key is taken as that key.
        if (line.rfind("gspMasterSecretKey=", 0) == 0) continue;
        if (text.find("\n" + line + "\n") == std::string::npos) {
            fail("the rewrite lost a line that names no known key");
        }
    }
    if (!refusedLine.empty() && text.find("\n" + refusedLine + "\n") == std::string::npos) {
        fail("the rewrite lost a refused secret line");
    }
    resetToDefaults(impl);
    applyText(impl, text);
    if (currentValues(impl) != first) {
        fail("reading the rewritten text gave other values");
    }
    if (rewritten(impl) != text) {
        fail("rewriting the rewritten text changed it");
    }
    return 0;
}
