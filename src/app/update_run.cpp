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

#include <chrono>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "app/gui.h"
#include "app/update_progress.h"
#include "app/wx_text.h"
#include "catalog/json_utils.h"
#include "flash/flasher_factory.h"

using korvan::app::to_wx;
using korvan::app::tr;
using nlohmann::json;

namespace {

const char* const kUpdateWarning = wxTRANSLATE(
    "\u26A0\uFE0F Do not disconnect or power off the device until the update is complete.");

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
        SPDLOG_INFO("cancel requested; asking the flasher to stop");
        m_flasher->cancel();
        event.Veto();
        return;
    }
    event.Skip();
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
    // The flash thread of the entry being programmed; an error on this thread
    // stops and joins it before the failure is reported.
    std::thread flash_thread;
    auto stop_flash_thread = [&] {
        if (!flash_thread.joinable())
            return;
        m_flasher->cancel();
        flash_thread.join();
        m_flasher->set_progress_callback();
    };

    try {
        // Shown in the user's language; the log keeps the English texts.
        auto labels = korvan::app::state_labels();
        for (auto& [state, label] : labels)
            label = translated(label);
        korvan::app::StatusFormats formats;
        formats.waiting = translated(formats.waiting);
        formats.counts = translated(formats.counts);
        m_detail_text->SetForegroundColour(wxNullColour);
        m_step_text->SetForegroundColour(wxNullColour);
        m_result_text->SetLabel(wxGetTranslation(wxString::FromUTF8(kUpdateWarning)));
        m_result_text->Show();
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

        bool result = false;
        std::uint64_t base = 0;
        for (const json& group : components) {
            for (const json& entry : group) {
                if (!entry.is_object() || !entry.at("update").get<bool>())
                    continue;
                const auto local_path = entry.at("local_path").get<std::string>();
                const auto description = entry.at("description").get<std::string>();

                m_step_text->SetLabel(wxString::Format(_("Updating: %s"), to_wx(description)));
                m_detail_text->SetLabel(_("Preparing..."));
                m_gauge->SetValue(0);
                m_gauge->Show();
                SPDLOG_INFO("updating {} from {}", description, local_path);

                const json& wanted = entry.at("connection");
                const json* connection = nullptr;
                for (const json& candidate : connections)
                    if (candidate.is_object() && candidate.contains("id") &&
                        candidate["id"] == wanted) {
                        connection = &candidate;
                        break;
                    }
                if (!connection)
                    throw std::runtime_error("No device connection found for " +
                                             json_utils::to<std::string>(wanted));

                m_flasher = FlasherFactory::create_flasher(*connection, entry);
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
                std::packaged_task<bool()> task(
                    [this, local_path] { return run_flash_thread(local_path); });
                std::future<bool> done = task.get_future();
                flash_thread = std::thread(std::move(task));

                // The user's locale groups the byte counts; a broken locale
                // setting fails the run here, with the thread stopped first.
                const std::locale user_locale("");
                for (;;) {
                    Progress report;
                    {
                        std::unique_lock lock(m_progress_mutex);
                        if (!m_progress.updated)
                            m_progress_cv.wait(
                                lock, [this] { return m_flash_finished || m_progress.updated; });
                        if (m_flash_finished) {
                            m_gauge->SetValue(1000);
                            break;
                        }
                        report = m_progress;
                        m_progress.updated = false;
                        ++m_tally.shown;
                    }
                    const std::string status =
                        korvan::app::progress_status_text(labels, report, user_locale, formats);
                    m_detail_text->SetLabel(to_wx(status));
                    if (report.state != IFlasher::State::Waiting)
                        m_gauge->SetValue(static_cast<int>(
                            korvan::app::gauge_value(report.progress, m_file_count, base)));
                    m_gauge->Show();
                    enable_button(m_wizard, wxID_CANCEL, report.cancellable);
                    m_wizard->Refresh();
                    wxYieldIfNeeded();
                    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                        break;
                }

                m_flasher->set_progress_callback();
                flash_thread.join();
                // The thread has ended, whether or not the loop saw its flag.
                m_gauge->SetValue(1000);
                result = done.get();
                SPDLOG_INFO("{}: {}", description, result ? "programmed" : "cancelled");
                base += korvan::app::gauge_share(m_file_count);
            }
        }

        {
            std::lock_guard lock(m_progress_mutex);
            SPDLOG_INFO("update run: {} progress reports made, {} shown", m_tally.made,
                        m_tally.shown);
        }
        enable_button(m_wizard, wxID_BACKWARD, true);
        enable_button(m_wizard, wxID_FORWARD, true);
        enable_button(m_wizard, wxID_CANCEL, true);
        if (result) {
            enable_button(m_wizard, wxID_BACKWARD, false);
            m_step_text->SetForegroundColour(wxColour(21, 128, 61));
            m_step_text->SetLabel(tr("\u2705\uFE0F Update successful."));
            const wxString from = m_current_version_text ? m_current_version_text->GetLabel() : "";
            const wxString to = m_new_version_text ? m_new_version_text->GetLabel() : "";
            m_detail_text->SetLabel(
                wxString::Format(_("Firmware was updated from %s to %s."), from, to));
            m_result_text->SetLabel(_("You can now safely disconnect and power off the device."));
            page->Layout();
            SPDLOG_INFO("update successful");
            wxYieldIfNeeded();
        } else {
            SPDLOG_INFO("update cancelled");
            wxMessageBox(_("Update cancelled."), _("Firmware update"), wxOK | wxICON_EXCLAMATION,
                         m_wizard);
        }
        m_flasher.reset();
        m_wizard->Refresh();
        wxYieldIfNeeded();
    } catch (const std::exception& e) {
        stop_flash_thread();
        SPDLOG_ERROR("update failed: {}", e.what());
        spdlog::default_logger()->flush();
        m_detail_text->SetForegroundColour(wxColour(185, 28, 28));
        m_detail_text->SetLabel(tr("\u274C\uFE0F Update failed."));
        m_result_text->Hide();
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
