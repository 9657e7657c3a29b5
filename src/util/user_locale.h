#pragma once
// The user's locale for grouping digits, with a fallback when the C++ library
// cannot build the one the environment names.
#include <functional>
#include <locale>
#include <string>

namespace korvan::util {

// The user's locale (the environment's); the classic locale when the C++
// library cannot build it, after telling `warn` why.
std::locale user_locale_or_classic(const std::function<void(const std::string&)>& warn = {});

}  // namespace korvan::util
