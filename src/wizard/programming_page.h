#pragma once
// The programming page: the update run as the user watches it. The page
// holds its controls and has the update session program the components;
// it shows each report, keeps the window alive and tells how the run ended.
#include <wx/stattext.h>
#include <wx/wizard.h>
// After wx/stattext.h, which it would otherwise keep from declaring wxStaticText.
#include <wx/generic/stattextg.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/flash_run.h"
#include "update/run_outcome.h"
#include "update/update_progress.h"

namespace korvan::update {
class UpdateSession;
}
class wxBoxSizer;
class wxButton;
class wxSizer;
class wxGauge;
class wxGenericHyperlinkCtrl;
class wxStaticText;

class ProgrammingPage : public wxWizardPageSimple {
public:
    // Builds the page's controls under the heading of catalog page `entry`.
    ProgrammingPage(wxWizard* wizard, const nlohmann::json& entry,
                    korvan::update::UpdateSession& session);

    // The update run of the `file_count` files the download made ready;
    // returns at its ending. Does nothing unless the page is shown.
    void RunUpdate(std::uint64_t file_count);

    // Tells at once that a cancel waits for the steps the answer names.
    void ShowCancelDeferred(const korvan::update::CancelAnswer& answer);
    // A line on the page while the run goes on: nothing waits for the user.
    // During the run it stands under the do-not-disconnect warning, which
    // stays while any flasher still writes.
    void ShowNotice(const wxString& text);

    // What became of each selected component in the last run, and how many
    // of the flashers' reports it showed.
    const korvan::update::RunOutcome& Outcome() const { return m_outcome; }
    const korvan::update::ReportTally& Tally() const { return m_tally; }
    // Whether the last run programmed every component; none before a run.
    std::optional<bool> RunSucceeded() const { return m_run_succeeded; }

    // The page's controls: the line of the component being programmed (the
    // first, when several run at the same time) ...
    wxStaticText* m_step_text = nullptr;
    // The detail lines change with every redraw: drawn by the program itself,
    // a new text only repaints them, where the toolkit's own label would lay
    // out the whole page again each time.
    wxGenericStaticText* m_detail_text = nullptr;
    wxGauge* m_gauge = nullptr;
    // ... and the lines of the others running beside it, made as needed.
    struct ComponentLine {
        wxStaticText* step = nullptr;
        wxGenericStaticText* detail = nullptr;
        wxGauge* gauge = nullptr;
    };
    std::vector<ComponentLine> m_more_lines;
    // Makes the gauge of each further line under its texts (a test watches
    // them); unset, a plain gauge.
    std::function<wxGauge*(wxWindow* parent, wxStaticText* step, wxStaticTextBase* detail)>
        m_gauge_factory;
    // What became of each component, shown when a run ends.
    wxStaticText* m_summary_text = nullptr;
    wxStaticText* m_result_text = nullptr;
    // While a run goes on: the flashers' warnings and the latest notice,
    // shown under the do-not-disconnect warning.
    bool m_running = false;
    wxString m_run_warnings;
    wxString m_notice;
    void ShowRunWarning();
    wxBoxSizer* m_report_sizer = nullptr;
    wxGenericHyperlinkCtrl* m_log_link = nullptr;
    // Shown once a run has ended: the update history of the device.
    wxButton* m_history_button = nullptr;

    // Shows the device's update history from the journal (a modal dialog).
    void ShowHistory();

private:
    void ShowReportRow(bool show);
    void ShowSummary();
    // Line `row`: 0 is the first line's controls, the others are made on demand.
    ComponentLine Line(std::size_t row);
    void HideMoreLines();

    wxBoxSizer* m_more_lines_sizer = nullptr;
    wxWizard* m_wizard;
    korvan::update::UpdateSession& m_session;
    korvan::update::RunOutcome m_outcome;
    korvan::update::ReportTally m_tally;
    std::optional<bool> m_run_succeeded;
};
