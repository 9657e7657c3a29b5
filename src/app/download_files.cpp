// The download step of the wizard: the component table's ticks and the
// shared client handed to the window-free download.
#include <spdlog/spdlog.h>
#include <wx/dataview.h>
#include <wx/utils.h>

#include <exception>

#include "app/gui.h"
#include "transfer/curl_client.h"
#include "transfer/download.h"

// Turns the ticks in the component table into prepared files. The first column of each row is read
// into `ticked` in row order, and without a table the list stays empty. That list goes with the
// device and the data folder to download_selected_files, whose count is returned. The client is
// made on first use and kept in m_client for later calls.
int App::DownloadSelectedFiles() {
    wxBusyCursor busy;
    std::vector<bool> ticked;
    if (m_component_list) {
        for (int row = 0; row < m_component_list->GetItemCount(); ++row)
            ticked.push_back(m_component_list->GetToggleValue(static_cast<unsigned>(row), 0));
    }
    if (!m_client)
        m_client = std::make_shared<CurlClient>();

    SPDLOG_INFO("preparing the selected files ({} rows)", ticked.size());
    try {
        const int count =
            download_selected_files(m_device, ticked, *m_client, data_dir(),
                                    [](const std::string& line) { SPDLOG_INFO("{}", line); });
        SPDLOG_INFO("{} file(s) ready for the update", count);
        return count;
    } catch (const std::exception& e) {
        SPDLOG_ERROR("preparing the files failed: {}", e.what());
        // A bare throw passes on the original exception with its type, so the caller can still
        // tell failures apart.
        throw;
    }
}
