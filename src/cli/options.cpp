#include "cli/options.h"

#include <CLI/CLI.hpp>

#include "cli/exit_codes.h"
#include "cli/version.h"

namespace korvan::cli {

namespace {

const char* const kFooter = R"(Exit codes:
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
is shown. A closed standard output stops the printing, not the update.)";

}  // namespace

Parsed parse_options(int argc, char** argv, const std::string& program,
                     const std::function<void(CLI::App&)>& extend) {
    Parsed parsed;
    Options& o = parsed.options;
    CLI::App app("Updates the firmware of Korvan devices from the command line.", program);
    app.footer(kFooter);
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", program + " " + KORVAN_VERSION,
                         "print the program's version");
    app.add_option("--catalog", o.catalog,
                   "load the device catalog from URL (https://, http:// or file://) or a local "
                   "catalog file or folder");
    app.add_flag("--json", o.json, "print JSON lines instead of text");
    app.add_flag("-v,--verbose", o.verbose, "also print the log on standard error");
    app.add_flag("--require-signed", o.require_signed,
                 "refuse every catalog document that has no good signature");
    app.add_option("--record", o.record,
                   "write a recording of the session to FILE (what was said to the devices, "
                   "the Dante module, the network and the catalog, without passwords) for "
                   "the maker's support")
        ->option_text("FILE");
    if (extend)
        extend(app);

    app.add_subcommand("devices", "list the connected devices and their connections");
    CLI::App* versions = app.add_subcommand(
        "versions", "show the installed version, the available ones and what an update does");
    CLI::App* update = app.add_subcommand("update", "update the firmware");
    const char* const device_help =
        "only the device with this USB location or serial number, as `devices` lists it";
    CLI::App* history = app.add_subcommand(
        "history", "list the update journal: every component update attempt, oldest first");
    versions->add_option("--device", o.device, device_help);
    history->add_option("--device", o.device,
                        "only the attempts on the device with this USB location or serial number");
    CLI::Option* device = update->add_option("--device", o.device, device_help);
    CLI::Option* version =
        update->add_option("--version", o.version, "the version to install (default: the latest)");
    CLI::Option* components =
        update
            ->add_option("--components", o.components,
                         "only these components, e.g. fpga,stm32 (default: all)")
            ->delimiter(',');
    update->add_flag("-y,--yes", o.yes, "answer yes to the confirmation questions");
    update->add_flag("--allow-downgrade", o.allow_downgrade, "allow an older version");
    update->add_flag("--ignore-missing", o.ignore_missing,
                     "update what can be reached when a connection is missing");
    CLI::Option* all =
        update->add_flag("--all", o.all, "update every connected device, --jobs of them at once")
            ->excludes(device);
    update
        ->add_option("--jobs", o.jobs,
                     "with --all: how many devices are updated at once (1: one after another)")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    update->add_flag("--reinstall", o.reinstall,
                     "program the version the device already has (otherwise there is nothing "
                     "to do)");
    CLI::Option* model =
        update->add_option("--model", o.model,
                           "treat the device as this catalog model (recovers a device that no "
                           "longer identifies itself)");
    update->add_option("--hw", o.hw, "hardware revision for --model, e.g. fpga=2 (repeatable)")
        ->needs(model);
    update
        ->add_flag("--resume", o.resume,
                   "install again the components of an update that was interrupted (the "
                   "program killed, the power lost), the same version on the same device; a "
                   "device that no longer identifies itself is taken as the model the "
                   "journal names")
        ->excludes(version)
        ->excludes(components)
        ->excludes(all);

    try {
        app.parse(argc, argv);
        for (CLI::App* sub : app.get_subcommands())
            o.command = sub->get_name();
    } catch (const CLI::CallForHelp&) {
        parsed.output = app.help();
        parsed.exit_code = EXIT_OK;
    } catch (const CLI::CallForVersion& e) {
        parsed.output = std::string(e.what()) + "\n";
        parsed.exit_code = EXIT_OK;
    } catch (const CLI::CallForAllHelp&) {
        parsed.output = app.help("", CLI::AppFormatMode::All);
        parsed.exit_code = EXIT_OK;
    } catch (const CLI::ParseError& e) {
        parsed.error = program + ": " + e.what() + "\nRun with --help for more information.\n";
        parsed.exit_code = EXIT_USAGE;
    }
    return parsed;
}

}  // namespace korvan::cli
