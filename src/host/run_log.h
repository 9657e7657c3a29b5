#pragma once
// The run log: the file that records every step of one run of the program,
// for the user to send to a maintainer. It is written in English.
#include <filesystem>
#include <string>
#include <vector>

#include "util/log_device.h"

namespace korvan::host {

// How many runs' logs the state folder keeps: KorvanUpdater.log (this run),
// then KorvanUpdater.1.log (the run before) up to KorvanUpdater.4.log (the
// command line's korvan-update.log likewise).
inline constexpr int KEPT_RUN_LOGS = 5;

struct RunLogSettings {
    // A file chosen on the command line; empty for the state folder's log.
    std::filesystem::path file;
    // Every log line also goes to standard error, with debug detail.
    bool verbose = false;
    // The name of the state folder's log, which the program's face chooses.
    std::string state_log_name = "KorvanUpdater.log";
    // The state folder's log is appended to, never rotated at the start
    // (the log of commands that only look, which must not push the logs of
    // updates out); it starts a new file only when it grows too large.
    bool append = false;
};

// The settings of this process, set once from the command line before the
// first run log opens.
void set_run_log_settings(RunLogSettings settings);

// This run's log file: the chosen file, or the state_log_name file in the
// state folder (created and checked on the way).
std::filesystem::path run_log_path();

// Makes the run log spdlog's default logger. The state folder's log is
// rotated first so that the last KEPT_RUN_LOGS runs stay; a chosen file is
// started afresh. Throws when the file cannot be opened.
//
// The log is whole whatever ends the process: every line reaches the file
// as it is written, and a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE,
// SIGILL) adds a last line naming it before the signal takes its usual
// course.
void start_run_log();

// The device tag of util/log_device.h is printed at the head of each line.
using util::log_device;
using util::LogDevice;

// The command line as the log gives it: every argument, with what may be a
// secret replaced by "***": a password, token or key given to an option
// ("--password x", "--token=x") and the user name and password of a URL
// ("https://user:pass@host/" becomes "https://***@host/"). Arguments are
// quoted where they hold a space.
std::string loggable_command_line(const std::vector<std::string>& args);

// The first line of a run's log: the date and time with the zone, and what
// runs ("korvan-update 1.4.0").
std::string run_log_heading(const std::string& program, const std::string& version);

}  // namespace korvan::host
