/*
 * Cuts text after its last ' '; a trailing blank gives "".
 */
#include "base/string_util.h"

namespace telvo {

std::string StringUtil::getLastWord(const std::string& text) {
    const size_t blank = text.rfind(' ');
    return blank == std::string::npos ? text : text.substr(blank + 1);
}

}  // namespace telvo
