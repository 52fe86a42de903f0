#pragma once

#include <string>

namespace telvo {

// Text that is placed into HTML text or a quoted attribute value: & < > " ' become references.
std::string htmlEscape(const std::string& in);

}  // namespace telvo
