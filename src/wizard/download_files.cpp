// The download step of the wizard: the session fetches the selected files on
// a worker while a progress dialog shows the file, the bytes and the rate,
// and offers Cancel.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <wx/intl.h>
#include <wx/progdlg.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include <chrono>
#include <exception>
#include <memory>

#include "transfer/curl_client.h"
#include "transfer/download_job.h"
#include "update/events.h"
#include "wizard/gui.h"
#include "wizard/wx_text.h"

namespace {

using korvan::app::to_wx;
using korvan::app::tr;

// What the download dialog says, translated where it is shown.
const char* const kDownloadTitle = wxTRANSLATE("Downloading firmware");
const char* const kDownloadPreparing = wxTRANSLATE("Checking the firmware files...");
const char* const kDownloadCancelling = wxTRANSLATE("Cancelling...");

// A quick step (files already in the cache) shows no dialog at all.
constexpr std::chrono::milliseconds kDialogDelay(300);

// Keeps what follows the last slash: "fw/a.bin" gives "a.bin". Text without a slash comes back
// whole, and text ending in one gives an empty name.
std::string file_name_of(const std::string& url) {
    const auto slash = url.find_last_of('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

wxString progress_text(const DownloadJob::Snapshot& now) {
    if (now.url.empty())
        return tr(kDownloadPreparing);
    const wxString done = to_wx(fmt::format("{}", now.done));
    // A total of 0 gives no size to compare with, so only the bytes done are shown.
    const wxString counts = now.total > 0 ? wxString::Format(_("%s of %s bytes"), done,
                                                             to_wx(fmt::format("{}", now.total)))
                                          : wxString::Format(_("%s bytes"), done);
    return wxString::Format(_("%s\n%s, %s KB/s"), to_wx(file_name_of(now.url)), counts,
                            to_wx(fmt::format("{:.1f}", now.bytes_per_second / 1000.0)));
}

}  // namespace

// Returns the session's result; a cancel or a failure is logged here and thrown on to the caller.
// The dialog is a local, so it closes on each of these ways out.
int App::DownloadSelectedFiles() {
    SPDLOG_INFO("preparing the selected files ({} rows)", m_session.rows().size());
    try {
        std::unique_ptr<wxProgressDialog> dialog;
        const auto started = std::chrono::steady_clock::now();
        bool cancelled = false;
        korvan::update::Events events;
        events.download = [&](const DownloadJob::Snapshot& now) {
            // The delay holds back only the creation of the dialog: a snapshot at 250 ms is
            // dropped, one at 310 ms opens it, and later ones update it.
            if (!dialog && std::chrono::steady_clock::now() - started < kDialogDelay)
                return;
            if (!dialog)
                dialog = std::make_unique<wxProgressDialog>(
                    tr(kDownloadTitle), tr(kDownloadPreparing) + "\n", 1000, m_wizard,
                    wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_AUTO_HIDE | wxPD_ELAPSED_TIME);
            // Thousandths of the current file: 1,500,000 of 2,000,000 bytes give 750. The cap of
            // 999 stays below the dialog's maximum of 1000, at which wxPD_AUTO_HIDE would hide it
            // while the download may still go on.
            const int value =
                now.total > 0
                    ? static_cast<int>(std::min<std::uint64_t>(999, now.done * 1000 / now.total))
                    : 0;
            const wxString text = cancelled ? tr(kDownloadCancelling) + "\n" : progress_text(now);
            // Update returns false once Cancel was pressed. The flag makes the session's cancel
            // run once, while later snapshots keep the cancelling text up until the download ends.
            if (!dialog->Update(value, text) && !cancelled) {
                SPDLOG_INFO("download cancelled by the user");
                cancelled = true;
                m_session.cancel();
            }
        };
        // The App's constructor gave the session an empty cache folder, so this has to come before
        // download. Inside the try, a folder that cannot be made is logged as well.
        m_session.set_cache_dir(data_dir());
        return m_session.download(events);
    } catch (const TransferCancelled&) {
        // Handled apart from other exceptions so that the user's own choice is not logged as an
        // error.
        SPDLOG_INFO("preparing the files was cancelled");
        throw;
    } catch (const std::exception& e) {
        SPDLOG_ERROR("preparing the files failed: {}", e.what());
        throw;
    }
}
