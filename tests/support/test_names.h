// SPDX-License-Identifier: MIT
// Names for cases of a table combined with a second parameter of two values.
#pragma once

#include <string>
#include <tuple>

namespace ostrel_test {

// The row's name, then one word where the second parameter is `first` and another where it is not.
template <class Second>
auto rowNameThen(Second first, const char* whenFirst, const char* otherwise) {
    return [=](const auto& testCase) {
        return std::string(std::get<0>(testCase.param).name) +
               (std::get<1>(testCase.param) == first ? whenFirst : otherwise);
    };
}

}  // namespace ostrel_test
