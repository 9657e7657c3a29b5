#pragma once
// Marks a text for the translation catalog where it is written, in code that
// does not use the toolkit; the window that shows it translates it (the log
// keeps the English text). The build's xgettext collects N_("...").
#ifndef N_
#define N_(text) text
#endif
