#include "wizard/startup_progress.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <chrono>
#include <string>

#include "catalog/json_utils.h"
#include "update/catalog_load_job.h"
#include "wizard/gui.h"
#include "wizard/wx_text.h"

namespace {

// What the start-up window says, translated where it is shown (the title is
// the program's name).
const char* const kStartupTitle = "KorvanUpdater";
const char* const kStartupMessage = wxTRANSLATE("Loading the firmware catalog...");
const char* const kStartupOffline = wxTRANSLATE("&Work offline");
const char* const kStartupStop = wxTRANSLATE("&Stop");

wxString attempt_text(int attempt) {
    // Zero or less leaves the text empty; 2 gives "attempt 2 of" and the limit.
    if (attempt <= 0)
        return wxEmptyString;
    return wxString::Format(_("attempt %d of %d"), attempt, json_utils::kIncludeAttempts);
}

}  // namespace

StartupProgressDialog::StartupProgressDialog(korvan::update::CatalogLoadJob& job,
                                             bool offline_usable)
    : wxDialog(nullptr, wxID_ANY, kStartupTitle), m_job(job), m_timer(this) {
    SetIcons(GetAppIcons());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, korvan::app::tr(kStartupMessage)), 0,
               wxLEFT | wxRIGHT | wxTOP, 15);
    m_url_text = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(420, -1),
                                  wxST_ELLIPSIZE_MIDDLE, "url");
    sizer->Add(m_url_text, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 15);
    m_attempt_text = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                      wxDefaultSize, 0, "attempt");
    sizer->Add(m_attempt_text, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 15);
    m_gauge = new wxGauge(this, wxID_ANY, 100);
    sizer->Add(m_gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 15);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer(1);
    buttons->Add(new wxButton(this, ID_WORK_OFFLINE,
                              korvan::app::tr(offline_usable ? kStartupOffline : kStartupStop)));
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 15);
    SetEscapeId(ID_WORK_OFFLINE);
    SetSizerAndFit(sizer);
    Centre(wxBOTH);

    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { ShowState(); });
    m_timer.Start(100);
    ShowState();
}

bool StartupProgressDialog::LoadEnded() const {
    // A zero wait only asks and returns at once.
    return m_job.wait_for(std::chrono::milliseconds(0));
}

void StartupProgressDialog::ShowState() {
    if (LoadEnded()) {
        m_timer.Stop();
        // The constructor gets here before ShowModal, with no modal loop to end: a job done by
        // then only stops the timer, so ask LoadEnded before showing the dialog.
        if (IsModal())
            EndModal(wxID_OK);
        return;
    }
    const auto status = m_job.status();
    m_url_text->SetLabel(korvan::app::to_wx(status.url));
    m_url_text->SetToolTip(korvan::app::to_wx(status.url));
    m_attempt_text->SetLabel(attempt_text(status.attempt));
    m_gauge->Pulse();
}
