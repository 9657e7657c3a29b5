/*
 * Runs the permission check in a loop around a modal dialog, so the caller is held until the check
 * passes or the user quits; App supplies the real check, while the loop accepts any callable.
 */
#include "wizard/local_network.h"

#include <spdlog/spdlog.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "discovery/local_network_access.h"
#include "wizard/gui.h"
#include "wizard/wx_text.h"

namespace korvan::app {

bool ensure_local_network_access(const std::function<bool()>& check) {
    // The check comes first, so no dialog appears when access is already there. The number of
    // retries has no limit.
    while (!check()) {
        SPDLOG_WARN("local network access not available");
        wxMessageDialog dialog(
            nullptr,
            tr("KorvanUpdater needs permission to discover devices on your local network (via "
               "Bonjour/mDNS) and cannot continue without it.\n\nPlease allow network access "
               "when prompted by macOS, or enable it under System Settings \u2192 Privacy & "
               "Security \u2192 Local Network, then retry."),
            _("Local network access required"), wxOK | wxCANCEL | wxICON_ERROR);
        dialog.SetOKCancelLabels(_("&Retry"), _("&Quit"));
        // Closing the dialog counts as Quit.
        if (dialog.ShowModal() != wxID_OK)
            return false;
        SPDLOG_INFO("checking local network access again");
    }
    return true;
}

}  // namespace korvan::app

bool App::EnsureLocalNetworkAccess() {
    // The lambda runs afresh for every retry, each time with 3000 ms.
    return korvan::app::ensure_local_network_access(
        [] { return local_network_access::check(std::chrono::milliseconds(3000)); });
}
