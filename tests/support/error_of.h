#pragma once
// The message of the exception a call throws, for asserting on error texts.
#include <exception>
#include <functional>
#include <string>

namespace korvan::test {

// What `call` throws (its what()), or "(no exception)" when it returns.
inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace korvan::test
