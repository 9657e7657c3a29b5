// The program's entry: a release-style start of the toolkit and one App.
#include <wx/app.h>
#include <wx/debug.h>
#include <wx/log.h>

#include "app/gui.h"

wxIMPLEMENT_APP_NO_MAIN(App);

int main(int argc, char** argv) {
    // Toolkit assertions and debug messages are for the toolkit's developers,
    // not for the user of a finished program.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
