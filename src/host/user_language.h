#pragma once
// The user's language: the locale the environment names (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG), and the program's message catalog bound for it.

namespace korvan::host {

// The message catalogs' name (korvan-updater.mo).
inline constexpr const char* kTextDomain = "korvan-updater";

// Sets the process's locale from the environment. Where the system lacks the
// locale the environment names (a fresh machine without de_DE.UTF-8), the
// texts still follow its language: the locale becomes C.UTF-8 and the
// language is handed on in LANGUAGE, which the C library's and the toolkit's
// catalogs read. Then binds the program's catalog, looked up in share/locale
// beside the program (the build tree) or above it (an installed program).
// Called once at the start of main, before any thread.
void use_user_language();

// `text` (English) in the user's language from the program's catalog.
const char* translate(const char* text);

}  // namespace korvan::host
