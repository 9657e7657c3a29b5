/*
 * Declares the command line with CLI11 and parses it into a Parsed, which holds either the filled
 * options, a text to print or an error message, the latter two with an exit code. The options are
 * bound by reference to their fields, so the parser writes them directly and the command's name is
 * copied afterwards. When parsing fails, the helpers at the top find the word standing where the
 * command should be and, if it is no known command, replace CLI11's message with a suggestion or
 * the list of commands.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/text.h"
#include "cli/version.h"
#include "util/translatable.h"

namespace korvan::cli {

namespace {

// N_ leaves this constant untranslated, and parse_options() passes it through tr() when the help
// is built. The codes listed must agree with exit_codes.h.
const char* const kFooter = N_(R"(Exit codes:
  0  the command did what was asked (update: every selected component programmed,
     or nothing to do because the device already has the version)
  1  failed, or a device is there but cannot be used (also: no device model
     could be loaded from the catalog)
  2  usage: a mistake on the command line, or a needed answer that no flag gives
     while there is no terminal to ask on
  3  no device found (or none with the --device ID)
  4  cancelled (Ctrl-C, SIGTERM or SIGHUP, or a question answered no)

Ctrl-C, SIGTERM and SIGHUP (a closed ssh session) during an update cancel where
the flasher can stop safely; where it cannot, the update goes on and the reason
is shown. A closed standard output stops the printing, not the update.)");

// The edits (insertions, deletions, substitutions) that make `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    // One row of the edit distance table is enough: after round i, row[j] is the distance between
    // the first i characters of `a` and the first j of `b`. "updte" to "update" gives 1, one
    // insertion; two swapped letters, as in "udpate", cost 2.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous round's value at j - 1, which the row itself has already overwritten
        // when it is needed.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The three candidates are a deletion, an insertion and a substitution, the last one
            // free when the characters are equal.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The first word of the command line that is neither an option nor an
// option's value: where the command stands.
std::optional<std::string> command_word(const CLI::App& app, int argc, char** argv) {
    // Starts at 1 to pass over the program's name.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // After "--" nothing is an option any more, so the next word is the command whatever it
        // looks like.
        if (arg == "--")
            return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
        if (arg.size() > 1 && arg[0] == '-') {
            // In the form --catalog=x the value is part of the same argument, so no further word
            // is skipped.
            if (arg.find('=') != std::string::npos)
                continue;
            // Tells flags from options with a value: in `--rack r.json updte` the file name is
            // skipped and "updte" returned, while --json skips nothing. A name the main app does
            // not know gives null and is skipped alone.
            const CLI::Option* option = app.get_option_no_throw(arg);
            if (option && option->get_items_expected_min() > 0)
                ++i;  // its value
            continue;
        }
        return arg;
    }
    return std::nullopt;
}

// "unknown command 'updte'; did you mean 'update'?" for a word that is no
// command; nothing when the word is one (the mistake is elsewhere).
std::optional<std::string> unknown_command(const CLI::App& app, const std::string& word) {
    // A suggestion is made up to a distance of 2, or a third of the name's length if that is more.
    // "updte" is 1 edit from "update" and gets it; "flash" is 5 edits away from "update", its
    // nearest, and gets the list.
    std::vector<std::string> names;
    // The filter that accepts everything is needed: without one, CLI11 returns only the
    // subcommands it has parsed.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        names.push_back(sub->get_name());
    if (std::find(names.begin(), names.end(), word) != names.end())
        return std::nullopt;
    std::string nearest;
    std::size_t best = 0;
    for (const std::string& name : names) {
        const std::size_t distance = edit_distance(word, name);
        // The first name is taken unconditionally, so the initial 0 in `best` is never compared;
        // on a tie the command added earlier stays.
        if (nearest.empty() || distance < best) {
            nearest = name;
            best = distance;
        }
    }
    // A near miss is a typing slip; anything else gets the list.
    if (!nearest.empty() && best <= std::max<std::size_t>(2, nearest.size() / 3))
        return say("unknown command '{}'; did you mean '{}'?", word, nearest).shown();
    std::string list;
    for (const std::string& name : names)
        list += (list.empty() ? "" : ", ") + name;
    return say("unknown command '{}'; the commands are {}", word, list).shown();
}

}  // namespace

Parsed parse_options(int argc, char** argv, const std::string& program,
                     const std::function<void(CLI::App&)>& extend) {
    // The options below keep references into this object, so it must stay in place until the parse
    // is over.
    Parsed parsed;
    Options& o = parsed.options;
    CLI::App app(tr("Updates the firmware of Korvan devices from the command line."), program);
    app.footer(tr(kFooter));
    // The help's own words in the user's language too.
    for (const char* word : {N_("Usage"), N_("OPTIONS"), N_("SUBCOMMAND"), N_("Excludes"),
                             N_("Needs"), N_("REQUIRED")})
        app.get_formatter()->label(word, tr(word));
    // Options and subcommands copy these defaults when they are added, so the group is set before
    // them. The help flag that CLI11's constructor made is replaced next, to get the translated
    // text and group.
    app.option_defaults()->group(tr("Options"));
    app.set_help_flag("-h,--help", tr("print this help and exit"));
    // Exactly one command is required; none at all is a parse error and ends in EXIT_USAGE.
    app.require_subcommand(1, 1);
    // The program's options are taken after the command too (`history --json`).
    app.fallthrough();
    // The text given here comes back as the message of CallForVersion, which is what the handler
    // below prints.
    app.set_version_flag("--version", program + " " + KORVAN_VERSION,
                         tr("print the program's version"));
    app.add_option("--catalog", o.catalog,
                   tr("load the device catalog from URL (https://, http:// or file://) or a local "
                      "catalog file or folder"));
    app.add_flag("--json", o.json, tr("print JSON lines instead of text"));
    app.add_flag("-v,--verbose", o.verbose, tr("also print the log on standard error"));
    app.add_flag("--require-signed", o.require_signed,
                 tr("refuse every catalog document that has no good signature"));
    // A value outside the range is a parse error, so the rest of the program sees only 1 to 3650
    // from this flag.
    app.add_option("--catalog-max-age", o.catalog_max_age_days,
                   tr("warn of a signed catalog document signed more than DAYS days ago "
                      "(default 7)"))
        ->check(CLI::Range(1, 3650));
    app.add_option("--rack", o.rack,
                   tr("pair each USB device with its network module as FILE says: JSON "
                      "{\"devices\": [{\"serial\": SERIAL, \"module\": HOST}, ...]}"))
        ->option_text("FILE");
    app.add_option("--record", o.record,
                   tr("write a recording of the session to FILE (what was said to the "
                      "devices, the Dante module, the network and the catalog, without "
                      "passwords) for the maker's support"))
        ->option_text("FILE");
    // Runs after the defaults, labels and fallthrough are set, so whatever the caller adds picks
    // them up; an empty function adds nothing.
    if (extend)
        extend(app);

    app.add_subcommand("devices", tr("list the connected devices and their connections"))
        ->group(tr("Commands"));
    CLI::App* versions = app.add_subcommand(
        "versions", tr("show the installed version, the available ones and what an update does"));
    versions->group(tr("Commands"));
    CLI::App* update = app.add_subcommand("update", tr("update the firmware"));
    update->group(tr("Commands"));
    const std::string device_help =
        tr("only the device with this USB location or serial number, as `devices` lists it");
    CLI::App* history = app.add_subcommand(
        "history", tr("list the update journal: every component update attempt, oldest first"));
    history->group(tr("Commands"));
    // Three commands bind --device to the same field, which cannot clash because only one command
    // is accepted.
    versions->add_option("--device", o.device, device_help);
    history->add_option(
        "--device", o.device,
        tr("only the attempts on the device with this USB location or serial number"));
    CLI::Option* device = update->add_option("--device", o.device, device_help);
    CLI::Option* version = update->add_option("--version", o.version,
                                              tr("the version to install (default: the latest)"));
    // The delimiter splits one argument into entries: "fpga,stm32" stores two components.
    CLI::Option* components =
        update
            ->add_option("--components", o.components,
                         tr("only these components, e.g. fpga,stm32 (default: all)"))
            ->delimiter(',');
    update->add_flag("-y,--yes", o.yes, tr("answer yes to the confirmation questions"));
    update->add_flag("--allow-downgrade", o.allow_downgrade, tr("allow an older version"));
    update->add_flag("--ignore-missing", o.ignore_missing,
                     tr("update what can be reached when a connection is missing"));
    // CLI11 applies an exclusion in both directions, so declaring it on one of the two options is
    // enough.
    CLI::Option* all =
        update
            ->add_flag("--all", o.all, tr("update every connected device, --jobs of them at once"))
            ->excludes(device);
    // capture_default_str() copies the value o.jobs holds now, before parsing, into the help.
    update
        ->add_option("--jobs", o.jobs,
                     tr("with --all: how many devices are updated at once (by default as many as "
                        "one USB 2.0 bus carries at full speed; 1: one after another)"))
        ->check(CLI::Range(1, update::kMaxJobs))
        ->capture_default_str();
    update->add_flag("--reinstall", o.reinstall,
                     tr("program the version the device already has (otherwise there is nothing "
                        "to do)"));
    CLI::Option* model =
        update->add_option("--model", o.model,
                           tr("treat the device as this catalog model (recovers a device that no "
                              "longer identifies itself)"));
    // --hw without --model is refused, while --model alone is accepted.
    update->add_option("--hw", o.hw, tr("hardware revision for --model, e.g. fpga=2 (repeatable)"))
        ->needs(model);
    // Commands::resume() takes the version, the components and the devices from the journal, hence
    // the exclusions. --device stays allowed because it narrows the attempts, and --model because
    // it overrides the journal's.
    update
        ->add_flag("--resume", o.resume,
                   tr("install again the components of an update that was interrupted (the "
                      "program killed, the power lost), the same version on the same device; a "
                      "device that no longer identifies itself is taken as the model the "
                      "journal names"))
        ->excludes(version)
        ->excludes(components)
        ->excludes(all);

    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers must come before the general one; otherwise --help would end as a usage error.
    try {
        app.parse(argc, argv);
        // Without a filter this gives the parsed subcommands, here the single one that was
        // required.
        for (CLI::App* sub : app.get_subcommands())
            o.command = sub->get_name();
    } catch (const CLI::CallForHelp&) {
        // CLI11 passes the request on to a subcommand already parsed, so `update --help` shows the
        // help of update.
        parsed.output = app.help();
        parsed.exit_code = EXIT_OK;
    } catch (const CLI::CallForVersion& e) {
        parsed.output = std::string(e.what()) + "\n";
        parsed.exit_code = EXIT_OK;
    } catch (const CLI::CallForAllHelp&) {
        parsed.output = app.help("", CLI::AppFormatMode::All);
        parsed.exit_code = EXIT_OK;
    } catch (const CLI::ParseError& e) {
        std::string why = e.what();
        // CLI11's own message stays when no command word is found or the word is a real command,
        // as for a bad --jobs value.
        if (const auto word = command_word(app, argc, argv))
            if (const auto unknown = unknown_command(app, *word))
                why = *unknown;
        parsed.error =
            program + ": " + why + "\n" + tr("Run with --help for more information.") + "\n";
        parsed.exit_code = EXIT_USAGE;
    }
    // After a successful parse the output, error and exit code are still as Parsed starts them.
    return parsed;
}

}  // namespace korvan::cli
