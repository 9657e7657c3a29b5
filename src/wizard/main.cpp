// The program's entry: the command line first (it needs no display), then a
// release-style start of the toolkit and one App.
#include <wx/debug.h>
#include <wx/log.h>

#include <clocale>

#include "catalog/config_json.h"
#include "host/signal_thread.h"
#include "wizard/command_line.h"
#include "wizard/translations.h"

int main(int argc, char** argv) {
    // Before any thread starts: the wizard takes these signals on a thread
    // of its own.
    korvan::host::block_interrupts();
    std::setlocale(LC_ALL, "");
    // Toolkit assertions and debug messages are for the toolkit's developers,
    // not for the user of a finished program.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    korvan::app::use_translations();
    korvan::app::StartOptions options;
    if (const auto exit_code = korvan::app::handle_command_line(argc, argv, options))
        return *exit_code;
    return korvan::app::run_wizard(argv[0], CONFIG_JSON, options);
}
