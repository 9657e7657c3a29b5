// The update run. Started from the event loop by the queued EVT_RUN once the
// programming page shows.
#include <spdlog/spdlog.h>

#include "app/gui.h"

void App::OnFlashAll(wxCommandEvent&) {
    // The run itself (flashers, progress, result) is not built yet: the page
    // stays as it is, with Next and Back disabled.
    SPDLOG_INFO("update run requested");
}
