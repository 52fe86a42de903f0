#pragma once

// Test names made of a case's `name` field (anything but letters and digits becomes '_').

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace telvo {
namespace test {

template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

}  // namespace test
}  // namespace telvo
