#pragma once
// What an update to the chosen version would do, in the words the versions
// page uses, and whether the user must confirm it first.
#include <string>

namespace korvan::update {

struct Verdict {
    enum class Kind {
        None,          // no firmware available
        Blank,         // the device did not identify itself
        Incompatible,  // the model or hardware was overridden
        Downgrade,
        Newer,
        Same,
        Incomplete,       // not every component is ticked
        NothingSelected,  // no component is ticked: there is nothing to update
    };
    Kind kind = Kind::None;
    // The sentence ("Downgrading: An older version will be installed").
    std::string text;
    // The update needs the user's confirmation of `text`.
    bool needs_confirmation = false;
    // Every component to update already has the version it would get, on a
    // device that identified itself as the model used: the update would
    // only write what is there.
    bool nothing_new = false;
};

struct VerdictInput {
    std::string current;   // the installed version, empty when unknown or mixed
    std::string selected;  // the chosen version, empty when none is available
    std::string latest;
    bool blank = false;       // the detected device gave no model
    bool overridden = false;  // model or hardware differs from the detected one
    int rows = 0;             // components of the chosen package
    int ticked = 0;           // of those, the ones to update
    int installed = 0;        // of the ticked, those the device already has
    int newer = 0;            // of the ticked, those the device has a newer version of
    bool mixed = false;       // the components are not at one package's versions
};

Verdict versions_verdict(const VerdictInput& input);

// The machine name of a verdict for JSON output ("downgrade", ...).
const char* verdict_name(Verdict::Kind kind);

}  // namespace korvan::update
