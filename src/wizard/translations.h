#pragma once
// The program's texts in the user's language.

#include "host/user_language.h"

namespace korvan::app {

// The translation catalogs' name (korvan-updater.mo).
inline constexpr const char* TEXT_DOMAIN = host::kTextDomain;

// Loads the program's catalog and the toolkit's own for the language the
// environment asks for (LANGUAGE, LC_ALL, LC_MESSAGES, LANG); without one,
// the texts stay English. The catalogs are looked up in share/locale beside
// the program (the build tree) and above it (an installed or unpacked
// program), then where the toolkit looks. Needs no display.
void use_translations();

}  // namespace korvan::app
