/*
 * Turns the program's arguments into StartOptions and runs the wizard with them.
 * parse_command_line prints nothing: it returns the texts and, when the program is to end, an exit
 * code, which handle_command_line writes out and passes on. run_wizard then applies the log
 * settings, opens the recording, sets up the App and runs it between wxEntryStart and
 * wxEntryCleanup. The options have to be read before that, because the toolkit is given an
 * argument list with the program's name alone.
 */
#include "wizard/command_line.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgout.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "catalog/catalog_source.h"
#include "d2xx/record/recording_calls.h"
#include "host/run_log.h"
#include "host/signal_thread.h"
#include "wizard/gui.h"
#include "wizard/version.h"
#include "wizard/wx_text.h"

namespace korvan::app {
namespace {

// wxTRANSLATE just marks the text for the catalog; run_wizard translates it when it prints it.
constexpr const char* kNeedsGraphicalSession = wxTRANSLATE(
    "The updater wizard needs a graphical session, and no display could be opened.\n"
    "On a terminal, use korvan-update instead.");

// Collects what the parser would print, so that it goes to the right stream.
class CapturedOutput : public wxMessageOutput {
public:
    // Appends, so that several messages from one parse are all kept.
    void Output(const wxString& text) override { m_text += text; }
    const wxString& text() const { return m_text; }

private:
    wxString m_text;
};

// Installs a CapturedOutput while the parser runs.
class CaptureScope {
public:
    CaptureScope() : m_previous(wxMessageOutput::Set(&m_output)) {}
    // Puts the earlier output back before m_output is destroyed, so the toolkit is not left with a
    // pointer to a dead object.
    ~CaptureScope() { wxMessageOutput::Set(m_previous); }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;
    const wxString& text() const { return m_output.text(); }

private:
    // Must stay declared before m_previous: members are built in this order, and the initializer
    // of m_previous already installs this object.
    CapturedOutput m_output;
    wxMessageOutput* m_previous;
};

// The long names given here are the keys parse_command_line passes to Found, so a name has to
// change in both places.
void describe(wxCmdLineParser& parser) {
    parser.SetLogo(wxString::Format(_("Korvan Updater %s: updates the firmware of Korvan devices."),
                                    KORVAN_VERSION));
    parser.AddSwitch("h", "help", _("show this help and exit"), wxCMD_LINE_OPTION_HELP);
    parser.AddLongSwitch("version", _("show the version and exit"));
    parser.AddLongOption("catalog",
                         _("load the device catalog from URL (https://, http:// or file://) or a "
                           "local catalog file or folder, instead of the maker's web catalog"));
    parser.AddLongOption("log-file", _("write the log to PATH instead of the state folder"));
    parser.AddSwitch("v", "verbose", _("also print the log on standard error, with debug detail"));
    parser.AddLongOption("record",
                         _("write a recording of the session to FILE (what was said to the "
                           "devices, the Dante module, the network and the catalog, without "
                           "passwords) for the maker's support"));
    parser.AddLongOption("rack",
                         _("pair each USB device with its network module as FILE says: JSON "
                           "{\"devices\": [{\"serial\": SERIAL, \"module\": HOST}, ...]}"));
    parser.AddLongSwitch("require-signed",
                         _("refuse every catalog document that has no good signature"));
    // The number type makes the parser itself refuse text such as "abc"; the range is checked
    // after parsing.
    parser.AddLongOption("catalog-max-age",
                         _("warn of a signed catalog document signed more than DAYS days ago "
                           "(default 7)"),
                         wxCMD_LINE_VAL_NUMBER);
    parser.AddUsageText(
        _("The log of each run is kept in ~/.local/state/korvan-updater (or "
          "$XDG_STATE_HOME/korvan-updater), the last five runs' logs in all; downloaded firmware "
          "in ~/.cache/korvan-updater (or $XDG_CACHE_HOME/korvan-updater)."));
}

// The log file named on the command line, made absolute; its folder must exist.
std::filesystem::path chosen_log_file(const wxString& value) {
    // Besides fixing the path against the current folder, this gives it a parent to test:
    // "run.log" alone has an empty parent path, which would fail the folder check below.
    const std::filesystem::path path = std::filesystem::absolute(value.utf8_string());
    std::error_code error;
    // With an error code given, a path that does not exist yields false instead of an exception,
    // so a new log file passes here.
    if (std::filesystem::is_directory(path, error))
        throw std::invalid_argument(from_wx(_("it is a folder")));
    if (!std::filesystem::is_directory(path.parent_path(), error))
        throw std::invalid_argument(from_wx(wxString::Format(_("the folder %s does not exist"),
                                                             to_wx(path.parent_path().string()))));
    return path;
}

}  // namespace

// An exit_code left empty in the result means that the program goes on. The first mistake found
// ends the reading, so one run reports one mistake.
CommandLine parse_command_line(int argc, char** argv, const std::vector<ExtraSwitch>& extra) {
    CommandLine result;
    const wxString name = argc > 0 ? wxFileName(argv[0]).GetFullName() : wxString("korvan-updater");
    // Fills in `result` and returns a copy of it, so that a caller can write `return fail(...)`.
    auto fail = [&](const wxString& message) {
        result.exit_code = EXIT_USAGE;
        result.error =
            from_wx(wxString::Format("%s: %s\n", name, message) +
                    wxString::Format(_("Try '%s --help' for more information."), name) + "\n");
        return result;
    };

    wxCmdLineParser parser(argc, argv);
    describe(parser);
    for (const ExtraSwitch& option : extra)
        parser.AddLongSwitch(to_wx(option.name), to_wx(option.help));
    int parsed = 0;
    wxString printed;
    {
        CaptureScope capture;
        // False keeps the parser from showing the usage text by itself on a mistake. It returns -1
        // for --help, 0 when all is well and a positive number for a syntax error.
        parsed = parser.Parse(false);
        // Copied out here because the captured text goes away with `capture`.
        printed = capture.text();
    }
    if (parsed == -1) {
        result.exit_code = 0;
        result.output = from_wx(parser.GetUsageString());
        if (!result.output.empty() && result.output.back() != '\n')
            result.output += '\n';
        return result;
    }
    if (parsed != 0)
        return fail(printed.Strip(wxString::both));
    // Looked at after the syntax check but before the values: a misspelt option beside --version
    // is still a mistake, while a rack file that cannot be read is not noticed.
    if (parser.Found("version")) {
        result.exit_code = 0;
        result.output = from_wx(name) + " " + KORVAN_VERSION + "\n";
        return result;
    }

    wxString value;
    if (parser.Found("catalog", &value)) {
        try {
            result.options.catalog_url = catalog::catalog_url_from_argument(from_wx(value));
        } catch (const catalog::CatalogArgumentError& e) {
            // The reason is a format text, translated here, with the subject filled in after
            // translation.
            return fail("--catalog: " +
                        wxString::Format(wxGetTranslation(e.reason()), to_wx(e.subject())));
        }
    }
    if (parser.Found("log-file", &value)) {
        try {
            result.options.log.file = chosen_log_file(value);
        } catch (const std::invalid_argument& e) {
            return fail("--log-file: " + to_wx(e.what()));
        }
    }
    // Made absolute now, so that a later change of the current folder does not move the recording.
    if (parser.Found("record", &value))
        result.options.record = std::filesystem::absolute(from_wx(value)).string();
    if (parser.Found("rack", &value)) {
        try {
            result.options.rack = update::read_rack_file(from_wx(value));
        } catch (const update::RackFileError& e) {
            return fail("--rack: " + to_wx(e.what()));
        }
    }
    result.options.log.verbose = parser.Found("verbose");
    result.options.require_signed = parser.Found("require-signed");
    long days = 0;
    if (parser.Found("catalog-max-age", &days)) {
        // Checked while still a long, so the cast to int below cannot lose anything: 1 and 3650
        // pass, 0 and 3651 are refused. Without the option the default in StartOptions stays.
        if (days < 1 || days > 3650)
            return fail("--catalog-max-age: a number of days from 1 to 3650");
        result.options.catalog_max_age_days = static_cast<int>(days);
    }
    // The names come out in the order of `extra`, not in the order they were typed.
    for (const ExtraSwitch& option : extra)
        if (parser.Found(to_wx(option.name)))
            result.extra_found.push_back(option.name);
    return result;
}

// `options` and, when given, `found` are overwritten even if an exit code is returned. When the
// program goes on, both printed texts are empty.
std::optional<int> handle_command_line(int argc, char** argv, StartOptions& options,
                                       const std::vector<ExtraSwitch>& extra,
                                       std::vector<std::string>* found) {
    CommandLine command = parse_command_line(argc, argv, extra);
    if (found)
        *found = command.extra_found;
    std::cout << command.output << std::flush;
    std::cerr << command.error << std::flush;
    options = std::move(command.options);
    return command.exit_code;
}

int run_wizard(const char* argv0, const std::string& builtin_catalog, const StartOptions& options,
               const std::vector<std::pair<std::string, std::string>>& trusted_keys) {
    // Before the toolkit starts its threads; the program's entry has done it
    // already where it starts threads of its own.
    host::block_interrupts();
    host::set_run_log_settings(options.log);
    std::optional<d2xx_record::SessionRecording> recording;
    if (!options.record.empty()) {
        // Opened before the App is made, so that a recording that cannot be started ends the run
        // as a command line mistake, with no window shown.
        try {
            recording.emplace(
                options.record,
                nlohmann::json{{"program", from_wx(wxFileName(argv0).GetFullName())},
                               {"program_version", KORVAN_VERSION},
                               {"command", "wizard"},
                               {"args", nlohmann::json::array({"--record", options.record})}});
        } catch (const std::exception& e) {
            std::cerr << "--record: " << e.what() << std::endl;
            return EXIT_USAGE;
        }
    }
    // Works on a copy, because the include is replaced in the text itself; without a chosen
    // catalog the built-in text goes to the App unchanged.
    std::string catalog = builtin_catalog;
    if (!options.catalog_url.empty())
        catalog = korvan::catalog::with_catalog_include(catalog, options.catalog_url);
    // Made with new and not deleted here: once set as the toolkit's instance, it is deleted by
    // wxEntryCleanup. The keys and settings below must be given before CallOnInit, which runs the
    // whole wizard.
    auto* app = new App(std::move(catalog));
    for (const auto& [name, pem] : trusted_keys)
        app->TrustCatalogKey(name, pem);
    if (options.require_signed)
        app->RequireSignedCatalogs();
    app->SetCatalogMaxAge(options.catalog_max_age_days);
    app->session().set_rack(options.rack);
    // Has to come before wxEntryStart, which takes an instance already set instead of making one
    // of its own.
    wxApp::SetInstance(app);
    // The toolkit's own messages go to standard error: one that comes before
    // the display is open (no display at all) cannot be shown in a window.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    // The toolkit wants an argument list in the form main gets it: writable pointers, ended by a
    // null one that argc does not count.
    char* args[] = {const_cast<char*>(argv0), nullptr};
    int argc = 1;
    // The toolkit's start fails without a display (it has said so on
    // standard error); name the way that works there.
    if (!wxEntryStart(argc, args)) {
        std::cerr << from_wx(wxGetTranslation(kNeedsGraphicalSession)) << std::endl;
        return 1;
    }
    // OnInit runs the whole wizard and returns when it closed. SIGINT,
    // SIGTERM and SIGHUP reach it through its event loop, never as the end
    // of the process mid-update.
    {
        // The callback does not touch the App's state directly: CallAfter queues OnSignal for the
        // event loop's thread. The inner scope destroys `signals` before wxEntryCleanup, as its
        // callback holds the `app` pointer.
        host::SignalThread signals([app] { app->CallAfter([app] { app->OnSignal(); }); });
        app->CallOnInit();
    }
    // Read before the cleanup, which deletes the App.
    const int exit_code = app->ExitCode();
    wxEntryCleanup();
    // Written last, since the exit code is known only after the wizard has closed.
    if (recording)
        recording->finish({{"exit_code", exit_code}});
    return exit_code;
}

}  // namespace korvan::app
