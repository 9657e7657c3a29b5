// The update run: programs every selected component one after the other on a
// flash thread while the interface thread shows its progress. Started from
// the event loop by the queued EVT_RUN once the programming page shows.
#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/colour.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/gui.h"
#include "app/sleep_blocker.h"
#include "app/update_progress.h"
#include "app/wx_text.h"
#include "catalog/json_utils.h"
#include "flash/flasher_factory.h"
#include "update/run_plan.h"

using korvan::app::to_wx;
using korvan::app::tr;
using nlohmann::json;

namespace {

// What the run says to the user, translated where it is shown.
const char* const kUpdateWarning = wxTRANSLATE(
    "\u26A0\uFE0F Do not disconnect or power off the device until the update is complete.");
const char* const kSuccess = wxTRANSLATE("\u2705\uFE0F Update successful.");
const char* const kFailed = wxTRANSLATE("\u274C\uFE0F Update failed.");
const char* const kCancelled = wxTRANSLATE("\u26A0\uFE0F Update cancelled.");
const char* const kCancelledDetail = wxTRANSLATE("Not every component was updated:");
const char* const kSafeNow = wxTRANSLATE("You can now safely disconnect and power off the device.");
const char* const kRunCaption = wxTRANSLATE("Firmware update");
const char* const kCloseRefused =
    wxTRANSLATE("The device is being programmed. Closing now could leave it unusable.");
// Shown by the desktop when the user tries to suspend or shut down.
const char* const kSleepReason = wxTRANSLATE("Updating the firmware of a device");

// How long the interface thread waits for a report before it looks at its
// window again.
constexpr std::chrono::milliseconds kReportWait(100);

std::string translated(const std::string& text) {
    return wxGetTranslation(wxString::FromUTF8(text)).utf8_string();
}

// The log's line for the first report of a state; never throws, as it runs on
// the flash thread inside the flasher's report.
void log_state(const std::string& entry, const korvan::app::ProgressRecord& report) {
    try {
        SPDLOG_INFO("{}: {}", entry,
                    korvan::app::progress_status_text(korvan::app::state_labels(), report,
                                                      std::locale::classic()));
    } catch (const std::exception&) {
        SPDLOG_WARN("{}: unknown state {}", entry, static_cast<int>(report.state));
    }
}

void enable_button(wxWizard* wizard, int id, bool enable) {
    if (wxWindow* button = wizard->FindWindow(id))
        button->Enable(enable);
}

}  // namespace

bool App::run_flash_thread(const std::string& file) {
    auto finish = [this] {
        {
            std::lock_guard lock(m_progress_mutex);
            m_flash_finished = true;
        }
        m_progress_cv.notify_one();
    };
    try {
        const bool result = m_flasher->flash(file);
        finish();
        return result;
    } catch (...) {
        finish();
        throw;
    }
}

void App::UpdateProgress(IFlasher::State state, int progress, int current, int total,
                         bool cancellable) {
    std::lock_guard lock(m_progress_mutex);
    // Sign-extended on purpose: the record keeps what the flasher said.
    m_progress.state = state;
    m_progress.progress = static_cast<std::uint64_t>(static_cast<std::int64_t>(progress));
    m_progress.current = static_cast<std::uint64_t>(static_cast<std::int64_t>(current));
    m_progress.total = static_cast<std::uint64_t>(static_cast<std::int64_t>(total));
    m_progress.cancellable = cancellable;
    m_progress.updated = true;
    ++m_tally.made;
    if (m_tally.logged_state != state) {
        m_tally.logged_state = state;
        log_state(m_tally.entry, m_progress);
    }
    m_progress_cv.notify_one();
}

void App::OnCancel(wxWizardEvent& event) {
    if (m_flasher) {
        SPDLOG_INFO("cancel requested; asking the flasher to stop and skipping the rest");
        m_stop_requested = true;
        m_flasher->cancel();
        event.Veto();
        return;
    }
    event.Skip();
}

void App::OnWizardClose(wxCloseEvent& event) {
    if (!m_flashing) {
        event.Skip();  // the dialog's own close: the same as Cancel
        return;
    }
    // The toolkit would end the wizard when its Cancel button is disabled;
    // a device being programmed must never lose its window that way.
    if (event.CanVeto())
        event.Veto();
    wxWindow* cancel = m_wizard ? m_wizard->FindWindow(wxID_CANCEL) : nullptr;
    if (cancel && cancel->IsEnabled()) {
        SPDLOG_INFO("close requested during the update; taken as Cancel");
        wxWizardEvent cancel_event(wxEVT_WIZARD_CANCEL, m_wizard->GetId(), false,
                                   m_wizard->GetCurrentPage());
        cancel_event.SetEventObject(m_wizard);
        OnCancel(cancel_event);
        return;
    }
    SPDLOG_WARN("close requested while the device is being programmed; refused");
    wxMessageBox(tr(kCloseRefused), tr(kRunCaption), wxOK | wxICON_WARNING, m_wizard);
}

void App::OnFlashAll(wxCommandEvent&) {
    if (!m_wizard || !m_gauge || !m_step_text || !m_detail_text || !m_result_text) {
        SPDLOG_ERROR("update run requested without a programming page");
        return;
    }
    wxWindow* page = m_gauge->GetParent();
    // The event is queued; a wizard closed or moved off the page meanwhile
    // asked for nothing.
    if (!m_wizard->IsShown() || m_wizard->GetCurrentPage() != page) {
        SPDLOG_INFO("update run requested after leaving the programming page; nothing to do");
        return;
    }
    auto show_report_row = [this](wxWindow* page, bool show) {
        if (m_report_sizer && page->GetSizer())
            page->GetSizer()->Show(m_report_sizer, show, true);
    };
    auto show_summary = [this] {
        if (!m_summary_text)
            return;
        m_summary_text->SetLabel(to_wx(m_outcome.summary(korvan::app::tr_utf8)));
        // Long component names wrap within the page.
        m_summary_text->Wrap(std::max(200, m_summary_text->GetParent()->GetClientSize().x - 60));
        m_summary_text->Show(m_outcome.size() > 0);
    };
    // The flash thread of the entry being programmed; an error on this thread
    // stops and joins it before the failure is reported.
    std::thread flash_thread;
    auto stop_flash_thread = [&] {
        if (flash_thread.joinable()) {
            m_flasher->cancel();
            flash_thread.join();
            m_flasher->set_progress_callback();
        }
        m_flashing = false;
    };
    // Neither sleep nor shutdown while the run may touch the device.
    const korvan::app::SleepBlocker no_sleep(translated(kSleepReason));
    m_outcome = korvan::app::RunOutcome();
    m_stop_requested = false;
    std::optional<std::size_t> current;

    try {
        // Shown in the user's language; the log keeps the English texts.
        auto labels = korvan::app::state_labels();
        for (auto& [state, label] : labels)
            label = translated(label);
        korvan::app::StatusFormats formats;
        formats.waiting = translated(formats.waiting);
        formats.counts = translated(formats.counts);
        // Decided once, before any thread: a locale the library cannot build
        // falls back to the classic one instead of failing the run.
        const std::locale user_locale =
            korvan::app::user_locale_or_classic([](const std::string& why) {
                SPDLOG_WARN("user locale unusable ({}); using the classic one", why);
            });
        m_detail_text->SetForegroundColour(wxNullColour);
        m_step_text->SetForegroundColour(wxNullColour);
        m_result_text->SetLabel(tr(kUpdateWarning));
        m_result_text->Show();
        if (m_summary_text)
            m_summary_text->Hide();
        show_report_row(page, false);
        page->Layout();

        const json connections =
            json_utils::fill_variables(m_device.at("connections"), m_variables);
        const json components =
            json_utils::fill_variables(m_device.at("install").at("components"), m_variables);
        SPDLOG_INFO("update run: {} file(s) selected", m_file_count);
        {
            std::lock_guard lock(m_progress_mutex);
            m_tally = {};
        }

        // Every selected entry is read before any device is touched, so that a
        // broken entry never leaves the ones before it programmed alone.
        const auto selected = korvan::update::selected_components(components);
        m_outcome = korvan::app::RunOutcome(korvan::update::descriptions(selected));

        std::uint64_t base = 0;
        for (std::size_t index = 0; index < selected.size(); ++index) {
            const auto& [entry_ptr, local_path, description] = selected[index];
            const json& entry = *entry_ptr;
            current = index;
            m_step_text->SetLabel(wxString::Format(_("Updating: %s"), to_wx(description)));
            m_detail_text->SetLabel(_("Preparing..."));
            m_gauge->SetValue(0);
            m_gauge->Show();
            SPDLOG_INFO("updating {} from {}", description, local_path);

            const json& connection = korvan::update::connection_for(connections, entry);
            m_flasher = FlasherFactory::create_flasher(connection, entry);
            {
                std::lock_guard lock(m_progress_mutex);
                m_flash_finished = false;
                // A report left over from the previous entry belongs to it.
                m_progress.updated = false;
                m_tally.entry = description;
                m_tally.logged_state.reset();
            }
            m_flasher->set_progress_callback([this](IFlasher::State state, int progress,
                                                    int current, int total, bool cancellable) {
                UpdateProgress(state, progress, current, total, cancellable);
            });
            // A new flasher starts where it still looks at a cancel.
            enable_button(m_wizard, wxID_CANCEL, true);
            std::packaged_task<bool()> task(
                [this, path = local_path] { return run_flash_thread(path); });
            std::future<bool> done = task.get_future();
            flash_thread = std::thread(std::move(task));
            m_flashing = true;

            for (;;) {
                Progress report;
                bool fresh = false;
                {
                    std::unique_lock lock(m_progress_mutex);
                    // Never longer than this between two looks at the window,
                    // however seldom the flasher reports.
                    m_progress_cv.wait_for(lock, kReportWait, [this] {
                        return m_flash_finished || m_progress.updated;
                    });
                    if (m_flash_finished) {
                        m_gauge->SetValue(1000);
                        break;
                    }
                    if (m_progress.updated) {
                        report = m_progress;
                        m_progress.updated = false;
                        ++m_tally.shown;
                        fresh = true;
                    }
                }
                if (fresh) {
                    const std::string status =
                        korvan::app::progress_status_text(labels, report, user_locale, formats);
                    m_detail_text->SetLabel(to_wx(status));
                    if (report.state != IFlasher::State::Waiting)
                        m_gauge->SetValue(static_cast<int>(
                            korvan::app::gauge_value(report.progress, m_file_count, base)));
                    m_gauge->Show();
                    enable_button(m_wizard, wxID_CANCEL, report.cancellable);
                    m_wizard->Refresh();
                }
                wxYieldIfNeeded();
                if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                    break;
            }

            m_flasher->set_progress_callback();
            flash_thread.join();
            m_flashing = false;
            // The thread has ended, whether or not the loop saw its flag.
            m_gauge->SetValue(1000);
            const bool programmed = done.get();
            SPDLOG_INFO("{}: {}", description, programmed ? "programmed" : "cancelled");
            base += korvan::app::gauge_share(m_file_count);
            const bool go_on =
                m_outcome.record(index,
                                 programmed ? korvan::app::ComponentOutcome::Updated
                                            : korvan::app::ComponentOutcome::Cancelled,
                                 m_stop_requested);
            if (!go_on && index + 1 < selected.size())
                SPDLOG_INFO("the remaining component(s) are skipped");
            if (!go_on)
                break;
        }
        current.reset();

        {
            std::lock_guard lock(m_progress_mutex);
            SPDLOG_INFO("update run: {} progress reports made, {} shown", m_tally.made,
                        m_tally.shown);
        }
        m_flasher.reset();
        enable_button(m_wizard, wxID_BACKWARD, true);
        enable_button(m_wizard, wxID_FORWARD, true);
        enable_button(m_wizard, wxID_CANCEL, true);
        show_summary();
        if (m_outcome.all_updated()) {
            enable_button(m_wizard, wxID_BACKWARD, false);
            m_step_text->SetForegroundColour(wxColour(21, 128, 61));
            m_step_text->SetLabel(tr(kSuccess));
            const wxString from = m_current_version_text ? m_current_version_text->GetLabel() : "";
            const wxString to = m_new_version_text ? m_new_version_text->GetLabel() : "";
            m_detail_text->SetLabel(
                wxString::Format(_("Firmware was updated from %s to %s."), from, to));
            m_result_text->SetLabel(tr(kSafeNow));
            page->Layout();
            SPDLOG_INFO("update successful");
            wxYieldIfNeeded();
        } else {
            if (m_outcome.size() > 0) {
                m_step_text->SetForegroundColour(wxColour(180, 83, 9));
                m_step_text->SetLabel(tr(kCancelled));
                m_detail_text->SetLabel(tr(kCancelledDetail));
                m_gauge->Hide();
                m_result_text->Hide();
                page->Layout();
            }
            SPDLOG_INFO("update cancelled:\n{}", m_outcome.summary());
            wxMessageBox(_("Update cancelled."), tr(kRunCaption), wxOK | wxICON_EXCLAMATION,
                         m_wizard);
        }
        m_wizard->Refresh();
        wxYieldIfNeeded();
    } catch (const std::exception& e) {
        stop_flash_thread();
        // Released, so that Cancel and the close box work again and Back
        // can start a new run.
        m_flasher.reset();
        if (current)
            m_outcome.record(*current, korvan::app::ComponentOutcome::Failed);
        m_outcome.skip_pending();
        SPDLOG_ERROR("update failed: {}", e.what());
        if (m_outcome.size() > 0)
            SPDLOG_INFO("update failed:\n{}", m_outcome.summary());
        spdlog::default_logger()->flush();
        m_detail_text->SetForegroundColour(wxColour(185, 28, 28));
        m_detail_text->SetLabel(tr(kFailed));
        m_result_text->Hide();
        show_summary();
        show_report_row(page, true);
        m_gauge->Hide();
        page->Layout();
        enable_button(m_wizard, wxID_FORWARD, true);
        enable_button(m_wizard, wxID_BACKWARD, true);
        enable_button(m_wizard, wxID_CANCEL, true);
        m_wizard->Refresh();
        wxYieldIfNeeded();
        std::cerr << "exception: " << std::endl;
        wxMessageBox(to_wx(e.what()), _("Update failed"), wxOK | wxICON_ERROR, m_wizard);
    }
}
