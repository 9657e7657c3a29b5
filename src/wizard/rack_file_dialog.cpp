#include "wizard/rack_file_dialog.h"

#include <spdlog/spdlog.h>
#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "update/module_pairing.h"
#include "update/update_session.h"
#include "wizard/wx_text.h"

using korvan::app::from_wx;
using korvan::app::to_wx;

bool ask_for_rack_file(wxWindow* parent, korvan::update::UpdateSession& session) {
    for (;;) {
        wxMessageDialog question(
            parent,
            _("Several network modules of this device's type answered, and none is known to "
              "belong to it.\n\nA rack file tells which module belongs to which device."),
            _("Multiple devices found"), wxOK | wxCANCEL | wxICON_WARNING);
        question.SetOKCancelLabels(_("Open &rack file..."), _("&Cancel"));
        if (question.ShowModal() != wxID_OK)
            return false;
        wxFileDialog open(parent, _("Open rack file"), wxString(), wxString(),
                          _("Rack files (*.json)|*.json|All files (*)|*"),
                          wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (open.ShowModal() != wxID_OK)
            continue;
        try {
            session.set_rack(korvan::update::read_rack_file(from_wx(open.GetPath()).c_str()));
            SPDLOG_INFO("rack file {} is used", from_wx(open.GetPath()));
            return true;
        } catch (const korvan::update::RackFileError& e) {
            SPDLOG_ERROR("rack file not used: {}", e.what());
            wxMessageBox(wxString::Format(_("The rack file cannot be used:\n%s"), to_wx(e.what())),
                         _("Rack file not usable"), wxOK | wxICON_ERROR, parent);
        }
    }
}
