#pragma once
// What must happen before an update starts, given its verdict: go ahead, ask
// the user, refuse, or nothing at all when the device already has what the
// update would write. What the user agreed to beforehand (the command line's
// flags, the wizard's Next) is given as consent; whether anyone can be asked
// decides between a question and a refusal that names what is missing. The
// face turns the result into its own words, question or flag.
#include "update/verdict.h"

namespace korvan::update {

struct Consent {
    bool update = false;     // to the update itself
    bool warning = false;    // to the verdict's warning (not a downgrade)
    bool downgrade = false;  // to an older version
    // To writing again the version every chosen component already has.
    // Only an explicit request gives it (the command line's --reinstall, the
    // wizard's Next on a version picked on its page), never a general yes.
    bool reinstall = false;
};

struct Confirmation {
    enum class Action {
        Proceed,
        Ask,          // ask the user about `topic`; a no cancels
        NeedsAnswer,  // a question nobody can answer: refused until consent is given
        Refuse,       // the update cannot be done (no firmware, no component chosen)
        NothingToDo,  // the device already has it: leave it alone, a success
    };
    // What is asked about or refused.
    enum class Topic {
        Update,           // the update itself ("update to version V?")
        Warning,          // the verdict's text, which needs a confirmation
        Downgrade,        // the verdict's text: an older version
        NoFirmware,       // nothing to install
        Reinstall,        // the version every chosen component already has
        NothingSelected,  // no component is chosen
    };
    Action action = Action::Proceed;
    Topic topic = Topic::Update;
};

// An update that would write only what the device has is nothing to do
// unless a reinstall was asked for. Otherwise a downgrade is confirmed only by
// consent to a downgrade; any other warning by consent to warnings; an update
// without a warning by consent to updates.
Confirmation confirmation_for(const Verdict& verdict, const Consent& consent, bool can_ask);

}  // namespace korvan::update
