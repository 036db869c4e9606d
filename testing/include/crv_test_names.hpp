// Names of value-parameterised GoogleTest cases, made from a case's own
// description: CTest lists them and --gtest_filter selects them by it.
#pragma once

#include <cctype>
#include <string>

// Letters and digits are kept, everything else becomes '_'.
inline std::string crv_test_name(const char *description) {
    std::string name;
    for (const char *p = description; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}
