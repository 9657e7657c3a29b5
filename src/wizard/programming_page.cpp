// The programming page: the update run as the user watches it. The session
// (update/flash_run.h) programs every selected component one after the other
// on a flash thread, while the interface thread shows its reports and keeps
// the window alive.
#include "wizard/programming_page.h"

#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/colour.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <stdexcept>

#include "transfer/url.h"
#include "update/events.h"
#include "update/update_progress.h"
#include "update/update_session.h"
#include "util/user_locale.h"
#include "wizard/accessible.h"
#include "wizard/gui.h"
#include "wizard/journal_dialog.h"
#include "wizard/page_heading.h"
#include "wizard/versions_page.h"
#include "wizard/wx_text.h"

using korvan::app::to_wx;
using korvan::app::tr;

namespace {

// What the run says to the user, translated where it is shown.
const char* const kUpdateWarning = wxTRANSLATE(
    "\u26A0\uFE0F Do not disconnect or power off the device until the update is complete.");
const char* const kSuccess = wxTRANSLATE("\u2705\uFE0F Update successful.");
const char* const kFailed = wxTRANSLATE("\u274C\uFE0F Update failed.");
const char* const kCancelled = wxTRANSLATE("\u26A0\uFE0F Update cancelled.");
const char* const kCancelledDetail = wxTRANSLATE("Not every component was updated:");
const char* const kSafeNow = wxTRANSLATE("You can now safely disconnect and power off the device.");

std::string translated(const std::string& text) {
    return wxGetTranslation(wxString::FromUTF8(text)).utf8_string();
}

// The colours of the endings: updated, failed, cancelled or left unfinished.
const wxColour kGreen(21, 128, 61);
const wxColour kRed(185, 28, 28);
const wxColour kAmber(180, 83, 9);

wxColour ending_colour(korvan::update::ComponentOutcome outcome) {
    using korvan::update::ComponentOutcome;
    switch (outcome) {
        case ComponentOutcome::Updated:
        case ComponentOutcome::PowerCycle:
            return kGreen;
        case ComponentOutcome::Failed:
            return kRed;
        default:
            return kAmber;
    }
}

// A text that may run long (a failure with its advice) wraps within the
// page, and its line grows to hold it.
void set_wrapped(wxWindow* page, wxStaticTextBase* text, const wxString& label) {
    text->SetLabel(label);
    text->Wrap(std::max(200, page->GetClientSize().x - 60));
    text->InvalidateBestSize();
    text->SetMinSize(wxSize(-1, text->GetBestSize().y));
}

// An error text in the user's language: each line the translation catalog
// knows (an unplugged or busy device, a flasher's advice), the others as
// they are.
wxString translated_lines(const std::string& text) {
    wxString shown;
    const wxArrayString lines = wxSplit(to_wx(text), '\n', '\0');
    for (std::size_t i = 0; i < lines.size(); ++i)
        shown += (i == 0 ? "" : "\n") + wxGetTranslation(lines[i]);
    return shown;
}

void enable_button(wxWizard* wizard, int id, bool enable) {
    if (wxWindow* button = wizard->FindWindow(id))
        button->Enable(enable);
}

}  // namespace

ProgrammingPage::ProgrammingPage(wxWizard* wizard, const nlohmann::json& entry,
                                 korvan::update::UpdateSession& session)
    : wxWizardPageSimple(wizard), m_wizard(wizard), m_session(session) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(sizer);  // owned by the page at once, also if the entry is broken
    add_page_heading(this, sizer, entry);

    auto* inner = new wxBoxSizer(wxVERTICAL);
    m_step_text = new wxStaticText(this, wxID_ANY, wxEmptyString);
    make_bold(m_step_text);
    inner->Add(m_step_text, 0, wxEXPAND | wxALL, 0);
    // The detail changes with every redraw: its width comes from the page,
    // never from its text, so a new text asks for no new layout.
    m_detail_text = new ReadableStaticText(this, wxEmptyString, wxST_NO_AUTORESIZE);
    inner->Add(m_detail_text, 0, wxEXPAND | wxTOP, 20);
    m_gauge = new wxGauge(this, wxID_ANY, 1000, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL,
                          wxDefaultValidator, "gauge");
    inner->Add(m_gauge, 0, wxEXPAND | wxTOP | wxBOTTOM, 5);
    set_accessible(m_gauge, _("Update progress"), AccessibleRole::progress);
    set_accessible_label(m_gauge, m_step_text);
    m_more_lines_sizer = new wxBoxSizer(wxVERTICAL);
    inner->Add(m_more_lines_sizer, 0, wxEXPAND, 0);
    m_summary_text = new wxStaticText(this, wxID_ANY, wxEmptyString);
    inner->Add(m_summary_text, 0, wxEXPAND | wxTOP, 10);
    m_summary_text->Hide();
    m_result_text = new wxStaticText(this, wxID_ANY, tr(kUpdateWarning));
    inner->Add(m_result_text, 0, wxEXPAND | wxTOP, 20);

    m_report_sizer = new wxBoxSizer(wxHORIZONTAL);
    m_report_sizer->Add(
        new wxStaticText(this, wxID_ANY, _("If you think this is a bug, please send us the ")), 0,
        wxALIGN_CENTER_VERTICAL);
    m_log_link = create_hyperlink(this, _("log file"), path_to_file_url(App::log_file_path()));
    m_report_sizer->Add(m_log_link, 0, wxALIGN_CENTER_VERTICAL);
    m_report_sizer->Add(new wxStaticText(this, wxID_ANY, "."), 0, wxALIGN_CENTER_VERTICAL);
    inner->Add(m_report_sizer, 0, wxEXPAND | wxTOP, 20);
    inner->Hide(m_report_sizer);
    m_history_button =
        new wxButton(this, wxID_ANY, _("Show the update &history of this device..."));
    m_history_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowHistory(); });
    inner->Add(m_history_button, 0, wxTOP, 15);
    m_history_button->Hide();

    sizer->Add(inner, 1, wxEXPAND | wxALL, 30);
}

void ProgrammingPage::ShowCancelDeferred(const korvan::update::CancelAnswer& answer) {
    ShowNotice(to_wx(korvan::update::cancel_deferred_text(answer, korvan::app::tr_utf8)));
}

void ProgrammingPage::ShowNotice(const wxString& text) {
    if (m_running) {
        m_notice = text;
        ShowRunWarning();
        return;
    }
    m_result_text->SetLabel(text);
    m_result_text->Show();
    Layout();
    m_wizard->Refresh();
}

void ProgrammingPage::ShowRunWarning() {
    // The warning stands while any flasher may still write; what was asked
    // of the run meanwhile stands under it, never in its place.
    m_result_text->SetLabel(tr(kUpdateWarning) + m_run_warnings +
                            (m_notice.empty() ? wxString() : "\n" + m_notice));
    m_result_text->Wrap(std::max(200, GetClientSize().x - 60));
    m_result_text->Show();
    Layout();
    m_wizard->Refresh();
}

void ProgrammingPage::ShowHistory() {
    const nlohmann::json& device = m_session.device();
    const std::string model =
        device.is_object() && device.contains("model") && device["model"].is_string()
            ? device["model"].get<std::string>()
            : std::string();
    JournalDialog dialog(m_wizard, model.empty() ? _("the device") : to_wx(model),
                         m_session.journal().attempts_on(device));
    dialog.ShowModal();
}

ProgrammingPage::ComponentLine ProgrammingPage::Line(std::size_t row) {
    if (row == 0)
        return {m_step_text, m_detail_text, m_gauge};
    while (m_more_lines.size() < row) {
        ComponentLine line;
        line.step = new wxStaticText(this, wxID_ANY, wxEmptyString);
        make_bold(line.step);
        m_more_lines_sizer->Add(line.step, 0, wxEXPAND | wxTOP, 15);
        line.detail = new ReadableStaticText(this, wxEmptyString, wxST_NO_AUTORESIZE);
        m_more_lines_sizer->Add(line.detail, 0, wxEXPAND | wxTOP, 5);
        line.gauge = m_gauge_factory ? m_gauge_factory(this, line.step, line.detail)
                                     : new wxGauge(this, wxID_ANY, 1000);
        m_more_lines_sizer->Add(line.gauge, 0, wxEXPAND | wxTOP | wxBOTTOM, 5);
        set_accessible(line.gauge, _("Update progress"), AccessibleRole::progress);
        set_accessible_label(line.gauge, line.step);
        m_more_lines.push_back(line);
    }
    ComponentLine& line = m_more_lines[row - 1];
    for (wxWindow* window : {static_cast<wxWindow*>(line.step), static_cast<wxWindow*>(line.detail),
                             static_cast<wxWindow*>(line.gauge)})
        window->Show();
    return line;
}

void ProgrammingPage::HideMoreLines() {
    for (const ComponentLine& line : m_more_lines) {
        line.step->Hide();
        line.detail->Hide();
        line.gauge->Hide();
    }
}

void ProgrammingPage::ShowReportRow(bool show) {
    if (m_report_sizer && GetSizer())
        GetSizer()->Show(m_report_sizer, show, true);
}

void ProgrammingPage::ShowSummary() {
    // Every component of the package: what the run made of it, or why it
    // was not part of the run.
    m_summary_text->SetLabel(
        to_wx(korvan::update::package_summary(m_outcome, m_session.rows(), korvan::app::tr_utf8)));
    // Long component names wrap within the page.
    m_summary_text->Wrap(std::max(200, m_summary_text->GetParent()->GetClientSize().x - 60));
    m_summary_text->Show(m_outcome.size() > 0);
}

void ProgrammingPage::RunUpdate(std::uint64_t file_count) {
    // The event is queued; a wizard closed or moved off the page meanwhile
    // asked for nothing.
    if (!m_wizard->IsShown() || m_wizard->GetCurrentPage() != this) {
        SPDLOG_INFO("update run requested after leaving the programming page; nothing to do");
        return;
    }
    // The run holds off sleep and shutdown; the desktop shows why in the user's language.
    m_session.set_sleep_reason(translated(korvan::update::kSleepReason));
    m_outcome = korvan::update::RunOutcome();

    // Shown in the user's language; the log keeps the English texts.
    auto labels = korvan::update::state_labels();
    for (auto& [state, label] : labels)
        label = translated(label);
    korvan::update::StatusFormats formats;
    formats.waiting = translated(formats.waiting);
    formats.counts = translated(formats.counts);
    formats.gauge_counts = translated(formats.gauge_counts);
    // Decided once, before any thread: a locale the library cannot build
    // falls back to the classic one instead of failing the run.
    const std::locale user_locale =
        korvan::util::user_locale_or_classic([](const std::string& why) {
            SPDLOG_WARN("user locale unusable ({}); using the classic one", why);
        });
    m_detail_text->SetForegroundColour(wxNullColour);
    m_step_text->SetForegroundColour(wxNullColour);
    for (const ComponentLine& line : m_more_lines) {
        line.detail->SetForegroundColour(wxNullColour);
        line.detail->SetMinSize(wxDefaultSize);
    }
    m_run_warnings.clear();
    m_notice.clear();
    // One line again, whatever the last ending needed.
    m_detail_text->SetMinSize(wxDefaultSize);
    m_running = true;
    ShowRunWarning();
    m_summary_text->Hide();
    ShowReportRow(false);
    m_history_button->Hide();
    Layout();

    // Each running component has a line: where it stands and its gauge.
    // One component alone drives the gauge across the whole run, its slice
    // after those before it; components that run together each fill their
    // own gauge.
    struct Running {
        std::size_t row = 0;
        std::string description;
        std::optional<IFlasher::State> state;
        korvan::update::LinePacer pacer;
    };
    std::map<std::size_t, Running> running;  // by component index
    // Why each component that failed did, as its flasher or the run said it.
    std::map<std::size_t, std::string> failures;
    std::size_t rows_used = 0;  // lines of the components started together
    // A new phase sets its gauge even where the value stays, so that the
    // gauge's every setting comes with the line beside it.
    auto draw = [&](Running& component, std::chrono::steady_clock::time_point now, bool new_phase) {
        const ComponentLine line = Line(component.row);
        if (!component.pacer.text().empty() &&
            line.detail->GetLabel() != to_wx(component.pacer.text()))
            line.detail->SetLabel(to_wx(component.pacer.text()));
        if (new_phase || line.gauge->GetValue() != component.pacer.value())
            line.gauge->SetValue(component.pacer.value());
        component.pacer.drawn(now);
    };
    korvan::update::Events events;
    events.component_started = [&](std::size_t index, const std::string& description) {
        // The first of a new stage starts at the first line again.
        if (running.empty()) {
            rows_used = 0;
            HideMoreLines();
        }
        Running& component = running[index];
        component.row = rows_used++;
        component.description = description;
        const ComponentLine line = Line(component.row);
        line.step->SetForegroundColour(wxNullColour);
        line.detail->SetForegroundColour(wxNullColour);
        line.detail->SetMinSize(wxDefaultSize);
        line.step->SetLabel(wxString::Format(_("Updating: %s"), to_wx(description)));
        line.detail->SetLabel(_("Preparing..."));
        line.gauge->SetValue(0);
        line.gauge->Show();
        Layout();
        // Cancel stays live through every step: where the flasher cannot
        // stop, the run keeps the cancel until the step ends.
        enable_button(m_wizard, wxID_CANCEL, true);
    };
    events.progress = [&](std::size_t index, const korvan::update::ProgressRecord& report) {
        auto it = running.find(index);
        if (it == running.end())
            return;
        Running& component = it->second;
        const bool new_phase = component.state != report.state;
        component.state = report.state;
        int value = component.pacer.value();
        if (report.state != IFlasher::State::Waiting) {
            const bool alone = rows_used <= 1;
            value = static_cast<int>(korvan::update::gauge_value(
                report.progress, alone ? file_count : 1,
                alone ? index * korvan::update::gauge_share(file_count) : 0));
        }
        const auto now = std::chrono::steady_clock::now();
        // The text gives the gauge's own figure beside the phase's bytes:
        // one number for the bar. Only what changed, at most about ten times
        // a second per line.
        if (component.pacer.take(korvan::update::gauge_status_text(
                                     labels, report, static_cast<std::uint64_t>(std::max(value, 0)),
                                     user_locale, formats),
                                 value, new_phase, now))
            draw(component, now, new_phase);
    };
    // A flasher's warning stays under the progress for the rest of the run
    // and beside its result.
    events.warning = [&](std::size_t, const std::string& text) {
        m_run_warnings += "\n" + to_wx(text);
        ShowRunWarning();
    };
    // The window stays alive however seldom the flashers report, and what
    // the pace held back is drawn once due.
    events.waiting = [&] {
        const auto now = std::chrono::steady_clock::now();
        for (auto& [index, component] : running)
            if (component.pacer.due(now))
                draw(component, now, false);
        wxYieldIfNeeded();
    };
    events.component_failed = [&](std::size_t index, const std::string& reason) {
        failures[index] = reason;
    };
    // A line that ends says how, at once: no phase of a step that is over
    // stays on it, and its gauge is full only when the component was
    // programmed; one that stopped keeps where it stopped.
    events.component_ended = [&](std::size_t index, korvan::update::ComponentOutcome outcome) {
        auto it = running.find(index);
        if (it == running.end())
            return;
        const Running& component = it->second;
        const ComponentLine line = Line(component.row);
        line.step->SetForegroundColour(ending_colour(outcome));
        line.step->SetLabel(to_wx(korvan::update::outcome_line(
            component.description, korvan::update::outcome_word(outcome), {},
            korvan::app::tr_utf8)));
        // A failure says why and what to do where its flasher knows.
        line.detail->SetForegroundColour(ending_colour(outcome));
        set_wrapped(this, line.detail,
                    outcome == korvan::update::ComponentOutcome::Failed
                        ? translated_lines(failures[index])
                        : wxString());
        const bool programmed = outcome == korvan::update::ComponentOutcome::Updated;
        line.gauge->SetValue(programmed ? 1000 : std::max(line.gauge->GetValue(), 0));
        Layout();
        m_wizard->Refresh();
        running.erase(it);
    };
    // What the device held before: the summary says what it went from.
    const wxString before = current_version_label(m_session);
    std::string error;
    m_outcome = m_session.run(events, &error);
    // No flasher writes any more: the warning gives way to the ending.
    m_running = false;
    const wxString warnings = m_run_warnings;
    // The summary tells what became of each; the first line tells the ending.
    HideMoreLines();
    const korvan::update::RunResult result = m_session.run_result();
    m_run_succeeded = result == korvan::update::RunResult::Updated;
    m_tally = m_session.tally();

    // The flasher is released: Cancel and the close box work again, and
    // after a failure Back can start a new run.
    enable_button(m_wizard, wxID_BACKWARD, true);
    enable_button(m_wizard, wxID_FORWARD, true);
    enable_button(m_wizard, wxID_CANCEL, true);
    ShowSummary();
    // Whatever the ending, the journal has this run beside the earlier ones.
    m_history_button->Show(m_session.journal().usable());
    if (result == korvan::update::RunResult::Failed) {
        spdlog::default_logger()->flush();
        // The first line says the run ended; the next one names the
        // component that failed, why, and what to do where its flasher
        // knows, each line the translation catalog knows in the user's
        // language.
        m_step_text->SetForegroundColour(kRed);
        m_step_text->SetLabel(tr(kFailed));
        wxString why = translated_lines(error);
        for (std::size_t i = 0; i < m_outcome.size(); ++i)
            if (m_outcome.outcome(i) == korvan::update::ComponentOutcome::Failed) {
                // What reading the device back found, else what its flasher said.
                const std::string& said =
                    m_outcome.reason(i).empty() ? failures[i] : m_outcome.reason(i);
                const wxString reason = said.empty() ? why : translated_lines(said);
                why = wxString::Format(_("%s failed: %s"), to_wx(m_outcome.component(i)), reason);
                break;
            }
        m_detail_text->SetForegroundColour(kRed);
        set_wrapped(this, m_detail_text, why);
        m_result_text->Hide();
        ShowReportRow(true);
        m_gauge->Hide();
        Layout();
        m_wizard->Refresh();
        wxYieldIfNeeded();
        // Translated line by line, as on the page.
        wxMessageBox(translated_lines(error), _("Update failed"), wxOK | wxICON_ERROR, m_wizard);
    } else if (result == korvan::update::RunResult::Updated) {
        enable_button(m_wizard, wxID_BACKWARD, false);
        m_step_text->SetForegroundColour(kGreen);
        m_step_text->SetLabel(tr(kSuccess));
        // What the device reported when it was read back: the whole package,
        // or which components were updated and how the others differ.
        const korvan::update::DeviceVersion after = m_session.device_version();
        wxString detail;
        if (after.mixed()) {
            wxString updated;
            for (const std::string& name : m_session.updated_components())
                updated += (updated.empty() ? "" : ", ") + to_wx(name);
            detail = wxString::Format(_("Updated: %s. The package is not complete: %s."), updated,
                                      to_wx(after.local.empty() ? after.text : after.local));
        } else {
            detail = wxString::Format(_("Firmware was updated from %s to %s."), before,
                                      new_version_label(m_session));
        }
        wxString cycled;
        for (std::size_t i = 0; i < m_outcome.size(); ++i)
            if (m_outcome.outcome(i) == korvan::update::ComponentOutcome::PowerCycle)
                cycled += (cycled.empty() ? "" : ", ") + to_wx(m_outcome.component(i));
        if (!cycled.empty())
            detail += "\n" + wxString::Format(_("%s programmed: power-cycle the device to start "
                                                "the new firmware."),
                                              cycled);
        // The ending may run long (a mixed device, a power cycle).
        m_detail_text->SetForegroundColour(wxNullColour);
        set_wrapped(this, m_detail_text, detail);
        m_result_text->SetLabel(tr(kSafeNow) + warnings);
        Layout();
        wxYieldIfNeeded();
        m_wizard->Refresh();
        wxYieldIfNeeded();
    } else {
        m_step_text->SetForegroundColour(kAmber);
        m_step_text->SetLabel(tr(kCancelled));
        // The first line's own ending, if it had one, gives way to the run's.
        m_detail_text->SetForegroundColour(wxNullColour);
        set_wrapped(this, m_detail_text, m_outcome.size() > 0 ? tr(kCancelledDetail) : wxString());
        m_gauge->Hide();
        m_result_text->Hide();
        Layout();
        // The page says it; a box on top would only repeat it.
        m_wizard->Refresh();
        wxYieldIfNeeded();
    }
}
