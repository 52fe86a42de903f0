#pragma once

#include <string>

namespace telvo {

class StringUtil {
public:
    // What follows the last blank (' ' only); the whole text when it holds none.
    static std::string getLastWord(const std::string& text);
};

}  // namespace telvo
