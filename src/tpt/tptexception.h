#pragma once

// The template engine's own exception: thrown only for misuse of its value and buffer types,
// never for bad template text (that becomes an error line).

#include <stdexcept>
#include <string>

namespace TPT {

class tptexception : public std::runtime_error {
public:
    explicit tptexception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace TPT
