#pragma once
// The update history of one device as the update journal keeps it: one row
// per component update attempt, oldest first, in a dialog that the
// programming page's ending opens.
#include <wx/dialog.h>

#include <vector>

#include "update/update_journal.h"

class wxDataViewListCtrl;

class JournalDialog : public wxDialog {
public:
    JournalDialog(wxWindow* parent, const wxString& device,
                  const std::vector<korvan::update::JournalAttempt>& attempts);

    wxDataViewListCtrl* m_list = nullptr;
};

// The result of an attempt in the user's language ("updated", "interrupted", ...).
wxString journal_result_label(const korvan::update::JournalAttempt& attempt);
