#pragma once
// Parts every wizard page shares.
#include <nlohmann/json.hpp>

class wxSizer;
class wxWindow;

// The title of catalog page `entry` and the line below it.
void add_page_heading(wxWindow* page, wxSizer* sizer, const nlohmann::json& entry);

// Sets the window's own font to bold.
void make_bold(wxWindow* window);
