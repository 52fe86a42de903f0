#pragma once

// The library's handler for failed Boost assertions (active where BOOST_ENABLE_ASSERT_HANDLER
// is defined): the first failure is appended to "telvo-crash-log.txt" in the user data
// directory and logged; then the process ends, or AssertionFailedException is thrown when
// exitOnBoostAssertFail is false. Later failures pass without effect.

#include <exception>
#include <string>

namespace boost {
void assertion_failed(char const* expr, char const* function, char const* file, long line);
void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line);
}  // namespace boost

namespace telvo {

class AssertionFailedException : public std::exception {
public:
    explicit AssertionFailedException(const std::string& message) : text_("Boost assertion failure: " + message) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace telvo
