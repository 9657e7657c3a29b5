/*
 * Builds a table of past update attempts, one row each. All the work is done in the constructor:
 * heading, columns, rows, then layout. The attempts are read only while it runs and each cell gets
 * a text of its own, so the dialog keeps no reference to the caller's vector. The result column
 * takes its words from journal_result_label.
 */
#include "wizard/journal_dialog.h"

#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "wizard/wx_text.h"

using korvan::app::to_wx;

namespace {

// The results the run's outcome words do not already cover.
[[maybe_unused]] const char* const kResults[] = {wxTRANSLATE("interrupted"),
                                                 wxTRANSLATE("in-progress")};

}  // namespace

wxString journal_result_label(const korvan::update::JournalAttempt& attempt) {
    // The lookup happens at each call; a word the translations lack comes back unchanged.
    return wxGetTranslation(to_wx(korvan::update::shown_result(attempt)));
}

JournalDialog::JournalDialog(wxWindow* parent, const wxString& device,
                             const std::vector<korvan::update::JournalAttempt>& attempts)
    : wxDialog(parent, wxID_ANY, _("Update history"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY,
                                attempts.empty()
                                    ? wxString::Format(_("No update of %s is recorded."), device)
                                    : wxString::Format(_("Updates of %s:"), device)),
               0, wxALL, 10);
    m_list =
        new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(640, 220), wxDV_ROW_LINES);
    // The order here fixes the meaning of the cells below, which are pushed by position. The
    // titles are only marked for translation in this list and looked up when the column is added.
    for (const char* title :
         {wxTRANSLATE("Started (UTC)"), wxTRANSLATE("Component"), wxTRANSLATE("From"),
          wxTRANSLATE("To"), wxTRANSLATE("Result"), wxTRANSLATE("Duration")})
        m_list->AppendTextColumn(wxGetTranslation(title), wxDATAVIEW_CELL_INERT,
                                 wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE);
    // The newest attempt first: the one the user opened the history for.
    for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
        const korvan::update::JournalAttempt& a = *it;
        // One cell for each of the six columns, in their order. Dividing by 1000.0 keeps the
        // fraction of a second: 12340 ms is shown as 12.3 s.
        wxVector<wxVariant> cells;
        cells.push_back(wxVariant(to_wx(a.started)));
        cells.push_back(wxVariant(to_wx(a.description.empty() ? a.component : a.description)));
        cells.push_back(wxVariant(to_wx(a.installed)));
        cells.push_back(wxVariant(to_wx(a.target)));
        cells.push_back(wxVariant(journal_result_label(a)));
        // An attempt that never ended has no duration to show.
        cells.push_back(wxVariant(a.result.empty()
                                      ? wxString::FromUTF8("\u2014")
                                      : wxString::Format(_("%.1f s"), a.duration_ms / 1000.0)));
        m_list->AppendItem(cells);
    }
    // Proportion 1 gives the list the extra height when the user enlarges the dialog.
    sizer->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
    auto* buttons = new wxStdDialogButtonSizer();
    buttons->AddButton(new wxButton(this, wxID_OK));
    buttons->Realize();
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);
    SetSizerAndFit(sizer);
    Centre(wxBOTH);
}
