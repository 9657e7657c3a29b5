#include "wizard/translations.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/translation.h>

#include <memory>

namespace korvan::app {
namespace {

// The toolkit's catalog search asks the application object for its name;
// before the program's App exists (the command line is read first), this
// stands in for it.
class StandInApp : public wxAppConsole {
public:
    int OnRun() override { return 0; }
};

}  // namespace

void use_translations() {
    std::unique_ptr<StandInApp> stand_in;
    if (!wxTheApp) {
        stand_in = std::make_unique<StandInApp>();
        wxApp::SetInstance(stand_in.get());
    }
    const wxString folder = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(folder + "/share/locale");
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(folder + "/../share/locale");
    auto* translations = new wxTranslations;
    wxTranslations::Set(translations);  // owned by the toolkit from here
    translations->AddStdCatalog();
    translations->AddCatalog(TEXT_DOMAIN);
    if (stand_in)
        wxApp::SetInstance(nullptr);
}

}  // namespace korvan::app
