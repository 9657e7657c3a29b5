#pragma once
// The natural version order used for every list of firmware versions:
// digit runs compare by value, a "-" suffix marks a pre-release.
#include <string_view>

// -1 when `a` orders before `b`, 0 when they are identical, +1 when after.
int version_compare(std::string_view a, std::string_view b);

struct NaturalLess {
    bool operator()(std::string_view a, std::string_view b) const {
        return version_compare(a, b) < 0;
    }
};

struct NaturalGreater {
    bool operator()(std::string_view a, std::string_view b) const {
        return version_compare(a, b) > 0;
    }
};
