#pragma once
// The command line's exit codes; --help and the manual page list them.
namespace korvan::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;  // also: a needed answer that no flag gives
inline constexpr int EXIT_NO_DEVICE = 3;
inline constexpr int EXIT_CANCELLED = 4;

}  // namespace korvan::cli
