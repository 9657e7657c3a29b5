#pragma once
// Conversions between the program's 8-bit texts (UTF-8) and toolkit texts.
#include <wx/string.h>
#include <wx/translation.h>

#include <string>

namespace korvan::app {

// UTF-8 text as a toolkit text; text that is not UTF-8 is read in the
// current locale's encoding rather than dropped.
inline wxString to_wx(const std::string& text) {
    wxString converted = wxString::FromUTF8(text.data(), text.size());
    if (converted.empty() && !text.empty())
        converted = wxString(text.c_str(), wxConvLibc);
    return converted;
}

inline std::string from_wx(const wxString& text) {
    return text.utf8_string();
}

// A UTF-8 text marked for translation, in the user's language. Unlike _(),
// which reads its text in the current locale's encoding, this keeps signs
// such as the status emoji whatever the locale is.
inline wxString tr(const char* text) {
    return wxGetTranslation(wxString::FromUTF8(text));
}

// The same as UTF-8, for the window-free code that takes a translator.
inline std::string tr_utf8(const char* text) {
    return tr(text).utf8_string();
}

}  // namespace korvan::app
