#pragma once
// The window start-up shows, before the greeting page, when catalog
// documents were left out: each document with its reason, whether any
// device model is left, and the choice to load the catalog again, to work
// offline with what did load (only when a model is left), or to quit.
#include <wx/dialog.h>

#include "update/catalog_report.h"

class CatalogProblemDialog : public wxDialog {
public:
    // ShowModal's results. Quit is also the close box and Escape.
    static constexpr int ID_RETRY = wxID_RETRY;
    static constexpr int ID_WORK_OFFLINE = wxID_HIGHEST + 1;
    static constexpr int ID_QUIT = wxID_CANCEL;

    // `log_url` is the log file's URL for the link ("" for none).
    CatalogProblemDialog(const korvan::update::CatalogReport& report, const std::string& log_url);
};
