#pragma once
// The small window that start-up shows while the catalog loads: the URL being
// fetched, the attempt, a pulsing gauge and a "Work offline" button that goes
// on with the built-in catalog. It closes itself when the load ends.
#include <wx/dialog.h>
#include <wx/timer.h>

namespace korvan::update {
class CatalogLoadJob;
}
class wxGauge;
class wxStaticText;

class StartupProgressDialog : public wxDialog {
public:
    // ShowModal's result when the user chose to work offline (also the close
    // box and Escape); wxID_OK when the load ended by itself.
    static constexpr int ID_WORK_OFFLINE = wxID_CANCEL;

    explicit StartupProgressDialog(korvan::update::CatalogLoadJob& job);

    // Shows the job's state now; ends the dialog once the job is done.
    void ShowState();
    // Whether the load has ended (the dialog then closes by itself).
    bool LoadEnded() const;

private:
    korvan::update::CatalogLoadJob& m_job;
    wxStaticText* m_url_text = nullptr;
    wxStaticText* m_attempt_text = nullptr;
    wxGauge* m_gauge = nullptr;
    wxTimer m_timer;
};
