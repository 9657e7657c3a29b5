// A catalog text given in several languages: which one the user reads, and
// that a plain text and anything else stay as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/text_in_language.h"
#include "support/scoped_env.h"

namespace {

using korvan::catalog::text_in_language;
using nlohmann::json;

// Covers the order of choice: an exact tag, then its bare language, then English, then the first
// entry. A value that is not an object with entries is returned unchanged.
TEST(TextInLanguage, PicksTheUsersLanguageThenEnglishThenTheFirst) {
    const json three = {{"en", "Connect device"},
                        {"de", "Ger\u00e4t anschlie\u00dfen"},
                        {"fr", "Connecter l'appareil"}};
    // The JSON library keeps object keys sorted, so the first entry is "de" although "fr" is
    // written first. That is why the fallback row expects the German text.
    const json no_english = {{"fr", "Connecter"}, {"de", "Anschlie\u00dfen"}};
    // A translation may be a list of lines; the chosen list is returned whole, not joined.
    const json lines = {{"en", {"<p>one</p>", "<p>two</p>"}}, {"de", {"<p>eins</p>"}}};
    const struct {
        const char* name;
        json value;
        std::vector<std::string> languages;
        json expected;
    } cases[] = {
        {"the user's language", three, {"de-DE"}, "Ger\u00e4t anschlie\u00dfen"},
        {"a tag as the locale writes it", three, {"de_AT"}, "Ger\u00e4t anschlie\u00dfen"},
        {"the first wanted language the text has",
         three,
         {"it", "fr", "de"},
         "Connecter l'appareil"},
        {"no language asked: English", three, {}, "Connect device"},
        {"a language it lacks: English", three, {"ja-JP"}, "Connect device"},
        {"neither: its first entry", no_english, {"ja"}, "Anschlie\u00dfen"},
        {"tags in any case", json{{"EN", "x"}, {"De-de", "y"}}, {"de-DE"}, "y"},
        {"a region the text has beats its language",
         json{{"de", "a"}, {"de-CH", "b"}},
         {"de-CH"},
         "b"},
        {"lines in a language", lines, {"de"}, json::array({"<p>eins</p>"})},
        {"a plain text stays", "Connect device", {"de"}, "Connect device"},
        {"plain lines stay", json::array({"a", "b"}), {"de"}, json::array({"a", "b"})},
        {"an empty object stays", json::object(), {"de"}, json::object()},
        {"null stays", json(), {"de"}, json()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_in_language(c.value, c.languages), c.expected) << c.name;
}

// The user's languages come from the environment as the C library reads it:
// LANGUAGE's list first, unless the locale is C.
TEST(TextInLanguage, TheUsersLanguagesFollowTheEnvironment) {
    const json text = {{"en", "Network"}, {"de", "Netzwerk"}, {"fr", "R\u00e9seau"}};
    // "fr:de" picks French although the locale is German. In the C locale LANGUAGE is ignored, so
    // "de" there still gives the English text.
    const struct {
        const char* lc_all;
        const char* language;
        const char* expected;
    } cases[] = {
        {"de_DE.UTF-8", "", "Netzwerk"}, {"de_DE.UTF-8", "fr:de", "R\u00e9seau"},
        {"C.UTF-8", "", "Network"},      {"C", "de", "Network"},
        {"POSIX", "", "Network"},
    };
    // LC_ALL outranks LANG and the other locale variables, and LANGUAGE is set even when empty, so
    // the settings of the machine running the test do not affect the outcome.
    for (const auto& c : cases) {
        korvan::test::ScopedEnv lc_all("LC_ALL", c.lc_all);
        korvan::test::ScopedEnv language("LANGUAGE", c.language);
        EXPECT_EQ(korvan::catalog::text_in_user_language(text), c.expected)
            << "LC_ALL=" << c.lc_all << " LANGUAGE=" << c.language;
    }
}

}  // namespace
