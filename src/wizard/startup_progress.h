#pragma once
// The small window that start-up shows while the catalog loads: the URL being
// fetched, the attempt, a pulsing gauge and a button that stops the load:
// "Work offline" where the built-in catalog itself names device models (it
// goes on with them), "Stop" where it names none (nothing could be updated
// offline, so the program says what is missing instead). It closes itself
// when the load ends.
#include <wx/dialog.h>
#include <wx/timer.h>

namespace korvan::update {
class CatalogLoadJob;
}
class wxGauge;
class wxStaticText;

class StartupProgressDialog : public wxDialog {
public:
    // ShowModal's result when the user stopped the load (also the close box
    // and Escape); wxID_OK when the load ended by itself.
    static constexpr int ID_WORK_OFFLINE = wxID_CANCEL;

    // `offline_usable`: the built-in catalog names device models.
    StartupProgressDialog(korvan::update::CatalogLoadJob& job, bool offline_usable);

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
