#pragma once
// The question the wizard asks when several network modules of the chosen
// device's type answered and none is paired with it: the user may give a
// rack file that says which module belongs to which device.
#include <wx/window.h>

namespace korvan::update {
class UpdateSession;
}

// Asks for a rack file until one can be read, which `session` then uses for
// every later search; a file that cannot be read is named with its problem
// and the question comes again. False when the user cancelled.
bool ask_for_rack_file(wxWindow* parent, korvan::update::UpdateSession& session);
