// The udev rule that gives the logged-in user the maker's chips: installed by
// `cmake --install`, well-formed by udev's rules syntax (checked with
// `udevadm verify` where the installed udev has it, and always by the parser
// below, which follows udev(7)), and saying what it must.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using korvan::test::read_file;

// One comma-separated item of a rule. ATTRS{idVendor}=="0403" gives key ATTRS, attribute idVendor,
// op == and value 0403, without the braces and quotes.
struct Pair {
    std::string key;
    std::string attribute;  // the {...} part, empty when none
    std::string op;
    std::string value;
};
using Rule = std::vector<Pair>;

// Each rule ends up on one side only: whole and error-free in rules, or as a single message in
// errors. The N of a message is the line where the rule begins, even if the mistake sits on a
// continuation line.
struct Parsed {
    std::vector<Rule> rules;
    std::vector<std::string> errors;  // "line N: what"
};

// Any other operator counts as an assignment. An empty one does too, so parse_rules must rule out
// a missing operator before it asks.
bool is_match(const std::string& op) {
    return op == "==" || op == "!=";
}

// Keys of udev(7): which take an {attribute}, which only match, which only assign.
const std::set<std::string> kWithAttribute = {"ATTR", "ATTRS", "SYSCTL", "ENV",     "CONST",
                                              "TEST", "RUN",   "IMPORT", "SECLABEL"};
// This set, kAssignOnly and kBoth share no key, and a key in none of them is reported as unknown.
// A new key therefore goes into exactly one of the three, and into kWithAttribute as well if it
// takes an {attribute}.
const std::set<std::string> kMatchOnly = {
    "ACTION",  "DEVPATH", "KERNEL", "KERNELS", "SUBSYSTEM", "SUBSYSTEMS", "DRIVER",
    "DRIVERS", "ATTRS",   "CONST",  "TAGS",    "TEST",      "PROGRAM",    "RESULT"};
const std::set<std::string> kAssignOnly = {"OWNER", "GROUP", "MODE",   "SECLABEL", "RUN",
                                           "LABEL", "GOTO",  "IMPORT", "OPTIONS"};
const std::set<std::string> kBoth = {"NAME", "SYMLINK", "ATTR", "SYSCTL", "ENV", "TAG"};

// Joins continued lines into one logical line, then walks its pairs from left to right. The first
// mistake ends that rule, and parsing goes on with the next line; only an unclosed { ends the
// whole parse, returning what was gathered so far.
Parsed parse_rules(const std::string& text) {
    Parsed out;
    std::istringstream lines(text);
    std::string line;
    std::string logical;
    int number = 0;
    int first = 0;
    while (std::getline(lines, line)) {
        ++number;
        // An empty buffer means that no continuation is under way, so this physical line starts a
        // new rule.
        if (logical.empty())
            first = number;
        // The backslash has to be the very last character; with a space after it the rule ends
        // here.
        if (!line.empty() && line.back() == '\\') {
            logical += line.substr(0, line.size() - 1);
            continue;
        }
        logical += line;
        std::string rule_text;
        // The swap also leaves logical empty, which the next round needs in order to see the start
        // of a new rule.
        rule_text.swap(logical);
        const auto error = [&](const std::string& what) {
            out.errors.push_back("line " + std::to_string(first) + ": " + what);
        };
        std::size_t at = rule_text.find_first_not_of(" \t");
        if (at == std::string::npos || rule_text[at] == '#')
            continue;
        Rule rule;
        bool ok = true;
        while (ok && at < rule_text.size()) {
            Pair pair;
            // A key is the run of capitals, so ATTRS{idVendor} stops at the brace. Text that
            // starts with anything else gives an empty key, reported as unknown below.
            const std::size_t key_end =
                rule_text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", at);
            pair.key = rule_text.substr(at, key_end - at);
            at = key_end;
            if (at < rule_text.size() && rule_text[at] == '{') {
                const std::size_t close = rule_text.find('}', at);
                if (close == std::string::npos)
                    return error("unclosed {"), out;
                pair.attribute = rule_text.substr(at + 1, close - at - 1);
                at = close + 1;
            }
            // "==" has to be tried before "=". Otherwise =="usb" would match "=" and leave ="usb",
            // which then fails the quote check.
            for (const char* op : {"==", "!=", "+=", "-=", ":=", "="})
                if (rule_text.compare(at, std::strlen(op), op) == 0) {
                    pair.op = op;
                    at += pair.op.size();
                    break;
                }
            // The checks below form one chain, so a pair yields at most one message. Their order
            // matters: the operator has to be known to exist before is_match can sort it into
            // matching or assigning.
            const bool known =
                kMatchOnly.count(pair.key) || kAssignOnly.count(pair.key) || kBoth.count(pair.key);
            if (!known) {
                error("unknown key '" + pair.key + "'");
                ok = false;
            } else if (pair.op.empty()) {
                error("no operator after " + pair.key);
                ok = false;
            } else if (kWithAttribute.count(pair.key) != !pair.attribute.empty() &&
                       pair.key != "RUN" && pair.key != "IMPORT") {
                // The two sides differ when an {attribute} is missing or superfluous:
                // ATTRS=="0403" lacks one, TAG{x} has one too many. RUN and IMPORT are exempt and
                // pass with or without it.
                error(pair.key + (pair.attribute.empty() ? " needs" : " takes no") +
                      " {attribute}");
                ok = false;
            } else if (kMatchOnly.count(pair.key) && !is_match(pair.op)) {
                error(pair.key + " can only be matched, not assigned with " + pair.op);
                ok = false;
            } else if (kAssignOnly.count(pair.key) && is_match(pair.op)) {
                error(pair.key + " can only be assigned, not matched with " + pair.op);
                ok = false;
            } else if (at >= rule_text.size() || rule_text[at] != '"') {
                error("the value of " + pair.key + " is not quoted");
                ok = false;
            } else {
                const std::size_t close = rule_text.find('"', at + 1);
                if (close == std::string::npos) {
                    error("the value of " + pair.key + " has no closing quote");
                    ok = false;
                } else {
                    pair.value = rule_text.substr(at + 1, close - at - 1);
                    at = close + 1;
                    // Only a pair that passed every check gets here, so the entries of rule are
                    // complete.
                    rule.push_back(pair);
                }
            }
            if (!ok)
                break;
            at = rule_text.find_first_not_of(" \t", at);
            if (at == std::string::npos)
                break;
            // For SUBSYSTEM=="usb" TAG+="uaccess" the position is now on the T of TAG, where the
            // comma should be.
            if (rule_text[at] != ',') {
                error("no comma after " + pair.key);
                ok = false;
                break;
            }
            // After a trailing comma this gives npos, which is past the size and ends the loop
            // with ok still true.
            at = rule_text.find_first_not_of(" \t", at + 1);
        }
        // A rule made only of == and != pairs selects devices but does nothing to them, so it is
        // reported and not stored.
        if (ok &&
            std::none_of(rule.begin(), rule.end(), [](const Pair& p) { return !is_match(p.op); }))
            error("a rule that assigns nothing");
        else if (ok)
            out.rules.push_back(std::move(rule));
    }
    return out;
}

// Returns a copy of the first pair that fits. The default attribute matches only pairs without
// braces, so asking for plain ATTRS does not find ATTRS{idVendor}.
std::optional<Pair> find(const Rule& rule, const std::string& key,
                         const std::string& attribute = {}) {
    for (const auto& pair : rule)
        if (pair.key == key && pair.attribute == attribute)
            return pair;
    return std::nullopt;
}

std::filesystem::path rule_file() {
    return korvan::test::source_dir() / "platform/d2xx/usb/60-korvan-ftdi.rules";
}

}  // namespace

TEST(UdevRule, GrantsTheMakersChipsToTheLoggedInUser) {
    const Parsed parsed = parse_rules(read_file(rule_file()));
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    ASSERT_EQ(parsed.rules.size(), 1u);
    const Rule& rule = parsed.rules[0];
    const struct {
        const char* key;
        const char* attribute;
        const char* op;
        const char* value;
    } expected[] = {
        {"SUBSYSTEM", "", "==", "usb"},
        {"ATTRS", "idVendor", "==", "0403"},
        {"ATTRS", "idProduct", "==", "6010"},
        {"TAG", "", "+=", "uaccess"},  // logind hands the node to the seat's user
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.key);
        // ATTRS occurs twice in the rule, so the key alone would not tell the vendor pair from the
        // product pair.
        const auto pair = find(rule, e.key, e.attribute);
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->op, e.op);
        EXPECT_EQ(pair->value, e.value);
    }
    // Applied before systemd's 73-seat-late.rules turns the tag into access.
    EXPECT_LT(rule_file().filename().string(), "73");
    // MODE is optional here; if the rule has one, its value may hold octal digits only.
    if (const auto mode = find(rule, "MODE")) {
        EXPECT_EQ(mode->value.find_first_not_of("01234567"), std::string::npos) << mode->value;
    }
}

TEST(UdevRule, ParserRejectsWhatUdevRejects) {
    // Each text has one mistake. In the first, the quote before the semicolon-like end belongs to
    // the raw string's own )" delimiter, so the text stops at uaccess without a closing quote.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"(SUBSYSTEM=="usb", TAG+="uaccess)", "no closing quote"},
        {R"(SUBSYSTEM=="usb" TAG+="uaccess")", "no comma"},
        {R"(SUBSYSTEM="usb", TAG+="uaccess")", "only be matched"},
        {R"(SUBSYSTEM=="usb", MODE=="0660")", "only be assigned"},
        {R"(ATTRS=="0403", TAG+="uaccess")", "needs {attribute}"},
        {R"(SUBSYTEM=="usb", TAG+="uaccess")", "unknown key"},
        {R"(SUBSYSTEM=="usb", ATTRS{idVendor}=="0403")", "assigns nothing"},
        {R"(SUBSYSTEM=="usb", TAG+=uaccess)", "not quoted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Parsed parsed = parse_rules(c.text);
        // Exactly one error is expected because the parser gives up on a rule at its first
        // mistake.
        ASSERT_EQ(parsed.errors.size(), 1u);
        EXPECT_NE(parsed.errors[0].find(c.error), std::string::npos) << parsed.errors[0];
    }
    // A continued line is one rule.
    EXPECT_EQ(parse_rules("SUBSYSTEM==\"usb\", \\\n  TAG+=\"uaccess\"\n").rules.size(), 1u);
}

TEST(UdevRule, UdevadmVerifyAcceptsIt) {
    if (!korvan::test::have_program("udevadm") ||
        korvan::test::run_command({"udevadm", "verify", "--help"}) != 0)
        GTEST_SKIP() << "this udev has no 'udevadm verify' (systemd 253 or later); the parser "
                        "test checks the syntax instead";
    std::string output;
    EXPECT_EQ(korvan::test::run_command({"udevadm", "verify", rule_file().string()}, &output), 0)
        << output;
}

TEST(UdevRule, CmakeInstallPutsItWhereUdevReadsIt) {
    korvan::test::TempDir prefix;
    std::string output;
    ASSERT_EQ(korvan::test::run_command({"cmake", "--install", korvan::test::binary_dir().string(),
                                         "--component", "udev", "--prefix", prefix.path().string()},
                                        &output),
              0)
        << output;
    // The / operator drops the left side when the right one is absolute, so the macro has to be a
    // relative path for this to look inside the temporary prefix.
    const auto installed = prefix.path() / KORVAN_UDEV_RULES_DIR / "60-korvan-ftdi.rules";
    ASSERT_TRUE(std::filesystem::exists(installed)) << output;
    EXPECT_EQ(read_file(installed), read_file(rule_file()));
}
