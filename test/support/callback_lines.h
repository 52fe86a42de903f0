#pragma once

// The lines the library hands to the application's log callback, kept for the test to search:
// register `collectCallbackLine` with telvoRegisterLogCallback.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace telvo::test {

inline std::mutex& callbackLinesMutex() {
    static std::mutex mutex;
    return mutex;
}

inline std::vector<std::string>& callbackLines() {
    static std::vector<std::string> lines;
    return lines;
}

inline void collectCallbackLine(const char* line, size_t) {
    std::lock_guard<std::mutex> lock(callbackLinesMutex());
    callbackLines().emplace_back(line);
}

// How many of the lines so far contain the text.
inline size_t linesContaining(const std::string& text) {
    std::lock_guard<std::mutex> lock(callbackLinesMutex());
    size_t n = 0;
    for (const auto& line : callbackLines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace telvo::test
