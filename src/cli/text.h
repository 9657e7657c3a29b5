#pragma once
// The command line's texts in the user's language. A sentence is kept in
// English too: JSON lines and the log stay English, whatever the language.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "host/user_language.h"

namespace korvan::cli {

// `english` in the user's language.
inline std::string tr(const char* english) {
    return host::translate(english);
}

// A sentence for the user: in English and in the user's language (empty:
// the same as the English, a text that is not translated, such as a
// library's message).
class Text {
public:
    Text() = default;
    Text(std::string english) : m_english(std::move(english)) {}
    Text(const char* english) : m_english(english) {}
    Text(std::string english, std::string local)
        : m_english(std::move(english)), m_local(std::move(local)) {}

    const std::string& english() const { return m_english; }
    // What a text line shows: the translation made with the text, else the
    // catalog's translation of the whole English text where it has one (a
    // sentence of the update core), else the English text.
    std::string shown() const {
        if (!m_local.empty() || m_english.empty())
            return m_local.empty() ? m_english : m_local;
        return tr(m_english.c_str());
    }
    // The English text, where a plain string is wanted (the log, JSON).
    operator const std::string&() const { return m_english; }
    bool empty() const { return m_english.empty(); }

    // Both texts with `tail` (already in both languages, or untranslated) after them.
    Text operator+(const Text& tail) const {
        return {m_english + tail.m_english, shown() + tail.shown()};
    }

private:
    std::string m_english;
    std::string m_local;
};

// `format` ({} for each argument) filled in, in English and translated; a
// translation whose placeholders do not fit the arguments gives the English.
template <class... Args>
Text say(const char* format, const Args&... args) {
    std::string english = fmt::format(fmt::runtime(format), args...);
    try {
        return {english, fmt::format(fmt::runtime(tr(format)), args...)};
    } catch (const fmt::format_error&) {
        return Text(std::move(english));
    }
}

// A text said as it is in both languages (a name, a number, a library's message).
inline Text as_is(std::string text) {
    return Text(std::move(text));
}

}  // namespace korvan::cli
