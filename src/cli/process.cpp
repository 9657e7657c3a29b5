// The process around the commands: the command line read, the streams set
// up, Ctrl-C routed to one thread, the log opened, the catalog's trust and the
// session made, and the exit code returned.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_source.h"
#include "catalog/document_trust.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/prompt.h"
#include "cli/reporter.h"
#include "cli/text.h"
#include "cli/version.h"
#include "d2xx/record/recording_calls.h"
#include "ftdi/backend_reports.h"
#include "host/private_dir.h"
#include "host/run_log.h"
#include "host/signal_thread.h"
#include "host/user_folders.h"
#include "session/session_record.h"
#include "update/catalog_trust_setup.h"
#include "update/session_setup.h"
#include "update/update_session.h"

namespace korvan::cli {

namespace {

// Our own output keeps standard output (returned as a stream of its own);
// whatever else the libraries print goes to standard error with --verbose
// and nowhere otherwise, so that --json stays machine-readable.
std::FILE* take_standard_output(bool verbose) {
    const int out_fd = dup(STDOUT_FILENO);
    std::FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (!out)
        return nullptr;
    std::cout.flush();
    if (verbose) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
    } else if (const int null = open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return out;
}

// False when the state folder is refused (a link, another user's): the run
// must not write there at all. A log that merely cannot be opened is said and
// the run goes on.
bool start_log(const Options& o, Reporter& reporter) {
    try {
        host::RunLogSettings log;
        if (o.command == "update") {
            // The state folder's log, rotated so that the last runs' logs stay.
            log.state_log_name = "korvan-update.log";
        } else {
            // Commands that only look append to a log of their own: a few
            // look-ups after a failed update never push its log out.
            log.state_log_name = "korvan-update-query.log";
            log.append = true;
        }
        const bool verbose = o.verbose;
        log.verbose = verbose;
        host::set_run_log_settings(log);
        host::start_run_log();
    } catch (const host::FolderRefused& e) {
        reporter.show(Error{ErrorCode::FolderRefused, e.what(), {}});
        return false;
    } catch (const std::exception& e) {
        reporter.show(Message{Level::Warning, say("no log file: {}", e.what())});
    }
    return true;
}

// --json among the arguments of a command line that could not be read.
bool json_asked(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--json") == 0)
            return true;
    return false;
}

// What CLI11 found wrong with the command line: the first line of `error`
// without the program's name.
std::string usage_text(const std::string& error, const std::string& program) {
    std::string text = error.substr(0, error.find('\n'));
    if (text.rfind(program + ": ", 0) == 0)
        text.erase(0, program.size() + 2);
    return text;
}

// What the journal holds of this process's attempts, for the recording's end.
nlohmann::json journal_of_this_run(update::SessionJournal& journal) {
    nlohmann::json entries = nlohmann::json::array();
    if (!session_record::active() || !journal.usable())
        return entries;
    for (const update::JournalAttempt& a : journal.attempts())
        if (a.pid == static_cast<std::int64_t>(getpid()))
            entries.push_back({{"model", a.model},
                               {"serial", a.serial},
                               {"location", a.location},
                               {"component", a.component},
                               {"installed", a.installed},
                               {"target", a.target},
                               {"digest", a.digest},
                               {"result", a.result}});
    return entries;
}

nlohmann::json recorded_arguments(int argc, char** argv) {
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A value that names a password is never written down.
        if (arg.find("password") != std::string::npos || arg.find("PASSWORD") != std::string::npos)
            arg =
                arg.substr(0, arg.find('=') == std::string::npos ? arg.size() : arg.find('=') + 1) +
                session_record::kSecretMarker;
        args.push_back(session_record::redact(arg));
    }
    return args;
}

int run_commands(const Face& face, const Options& o, const std::vector<std::string>& args,
                 std::FILE* out, Reporter& reporter, nlohmann::json& journal_entries) {
    std::string include_url;
    try {
        if (!o.catalog.empty())
            include_url = korvan::catalog::catalog_url_from_argument(o.catalog);
    } catch (const std::exception& e) {
        reporter.show(Error{ErrorCode::Usage, as_is(std::string("--catalog: ") + e.what()), {}});
        return EXIT_USAGE;
    }
    // Ctrl-C reaches the signal thread only, never a flasher's thread.
    host::block_interrupts();
    if (!start_log(o, reporter))
        return EXIT_FAILED;
    // The USB backend's own diagnostics go to the log; what the user must
    // do is said once, by the ending.
    ftdi::forward_backend_reports([](const char* line) { SPDLOG_WARN("{}", line); });
    SPDLOG_INFO("{}", host::run_log_heading(face.program, KORVAN_VERSION));
    SPDLOG_INFO("options: {}", host::loggable_command_line(args));
    int code = EXIT_FAILED;
    // A refused cache folder, an unreadable file or anything unforeseen ends
    // the run with a message and exit code 1, never an abort.
    try {
        std::string catalog = face.builtin_catalog;
        if (face.before_run)
            face.before_run(catalog);
        if (!include_url.empty())
            catalog = korvan::catalog::with_catalog_include(catalog, include_url);
        const bool terminal = isatty(STDIN_FILENO) && isatty(fileno(out));
        Prompt prompt(terminal);
        update::UpdateSession session(catalog, host::ensure_user_folder(host::UserFolder::cache));
        // The same set-up as the wizard's: the built-in keys and the face's,
        // the administrator's keys.d and trust.json (plain http documents
        // must be signed); the journal beside the log, one that cannot be
        // used said once while the update goes on; one TFTP server for every
        // Dante module of the run, however many devices are updated at once.
        update::SessionSetup setup;
        setup.trusted_keys = face.trusted_keys;
        setup.require_signed = o.require_signed;
        setup.freshness.sequence_file = update::catalog_sequence_file();
        setup.freshness.max_age = std::chrono::hours(24) * o.catalog_max_age_days;
        setup.log_file = host::run_log_path().string();
        setup.journal_problem = [&reporter](const std::string& why) {
            reporter.show(Message{Level::Warning, why});
        };
        update::set_up_session(session, setup);
        if (face.prepare_session)
            face.prepare_session(session);
        Commands commands(o, session, reporter, prompt);
        host::SignalThread signals([&commands] { commands.interrupt(); });
        code = commands.run();
        journal_entries = journal_of_this_run(session.journal());
    } catch (const host::FolderRefused& e) {
        SPDLOG_ERROR("{}", e.what());
        reporter.show(Error{ErrorCode::FolderRefused, e.what(), {}});
        code = EXIT_FAILED;
    } catch (const std::exception& e) {
        SPDLOG_ERROR("{}", e.what());
        reporter.show(Error{ErrorCode::Failed, e.what(), {}});
        code = EXIT_FAILED;
    }
    ftdi::forward_backend_reports(nullptr);
    SPDLOG_INFO("exit code {}", code);
    spdlog::default_logger()->flush();
    return code;
}

}  // namespace

int run(int argc, char** argv, const Face& face) {
    Parsed parsed = parse_options(argc, argv, face.program, face.extend);
    if (parsed.exit_code) {
        if (*parsed.exit_code != EXIT_OK && json_asked(argc, argv)) {
            // A script that asked for JSON reads why in JSON.
            Reporter reporter(stdout, Style::Json, stderr);
            reporter.show(RunStarted{face.program, KORVAN_VERSION, {}});
            reporter.show(Error{ErrorCode::Usage, usage_text(parsed.error, face.program), {}});
            reporter.show(Finished{*parsed.exit_code});
            return *parsed.exit_code;
        }
        std::cout << parsed.output;
        std::cerr << parsed.error;
        return *parsed.exit_code;
    }
    const Options& o = parsed.options;
    // JSON lines are for scripts: the catalog's texts in them (the names of
    // components and connections) are the English ones in every locale, as
    // the program's own words are. The catalog's texts follow the locale the
    // environment names, read when each text is shown; the process's locale
    // (set at start) and a question on the terminal keep the user's language.
    if (o.json)
        setenv("LC_ALL", "C.UTF-8", 1);
    std::FILE* out = take_standard_output(o.verbose);
    if (!out)
        return EXIT_FAILED;
    // Results and progress on standard output, errors and warnings on
    // standard error, as apt and fwupdmgr do; JSON lines all on standard output.
    Reporter reporter(
        out, o.json ? Style::Json : (isatty(fileno(out)) ? Style::Bars : Style::Lines), stderr);
    std::optional<d2xx_record::SessionRecording> recording;
    if (!o.record.empty()) {
        try {
            recording.emplace(o.record, nlohmann::json{{"program", face.program},
                                                       {"program_version", KORVAN_VERSION},
                                                       {"command", o.command},
                                                       {"args", recorded_arguments(argc, argv)}});
        } catch (const std::exception& e) {
            reporter.show(RunStarted{face.program, KORVAN_VERSION, o.command});
            reporter.show(Error{ErrorCode::Failed, std::string("--record: ") + e.what(), {}});
            reporter.show(Finished{EXIT_FAILED});
            std::fclose(out);
            return EXIT_FAILED;
        }
    }
    reporter.show(RunStarted{face.program, KORVAN_VERSION, o.command});
    nlohmann::json journal_entries = nlohmann::json::array();
    const int code = run_commands(face, o, std::vector<std::string>(argv + 1, argv + argc), out,
                                  reporter, journal_entries);
    if (recording)
        recording->finish({{"exit_code", code}, {"journal", journal_entries}});
    reporter.show(Finished{code});
    std::fclose(out);
    return code;
}

}  // namespace korvan::cli
