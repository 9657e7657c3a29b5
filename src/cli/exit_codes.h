#pragma once
// The command line's exit codes; --help and the manual page list them.
#include "update/run_result.h"

namespace korvan::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;  // also: a needed answer that no flag gives
inline constexpr int EXIT_NO_DEVICE = 3;
inline constexpr int EXIT_CANCELLED = 4;

// The exit code of one device's update run.
constexpr int exit_code_of(update::RunResult result) {
    switch (result) {
        case update::RunResult::Updated:
        case update::RunResult::UpToDate:
            return EXIT_OK;
        case update::RunResult::Cancelled:
            return EXIT_CANCELLED;
        case update::RunResult::Failed:
            break;
    }
    return EXIT_FAILED;
}

// The word the JSON result gives an exit code ("ok", "failed", "usage",
// "no-device", "cancelled").
constexpr const char* exit_status_name(int code) {
    switch (code) {
        case EXIT_OK:
            return "ok";
        case EXIT_USAGE:
            return "usage";
        case EXIT_NO_DEVICE:
            return "no-device";
        case EXIT_CANCELLED:
            return "cancelled";
        default:
            break;
    }
    return "failed";
}

}  // namespace korvan::cli
