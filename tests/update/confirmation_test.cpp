// What must happen before an update starts, for each verdict, consent and
// whether someone can be asked.
#include <gtest/gtest.h>

#include "update/confirmation.h"

namespace {

using korvan::update::Confirmation;
using korvan::update::Consent;
using korvan::update::Verdict;
using Kind = Verdict::Kind;
using Action = Confirmation::Action;
using Topic = Confirmation::Topic;

// Only None and Newer carry a false third field; every other kind sets it, so Same, Blank or
// Downgrade arrive as verdicts that want a confirmation. The text is a filler that no expectation
// reads, and nothing_new is left untouched for a test to set.
Verdict verdict_of(Kind kind) {
    const bool confirm = kind != Kind::None && kind != Kind::Newer;
    return {kind, "text", confirm};
}

// The verdicts here leave nothing_new as it is by default, so the outcome rests on kind, consent
// and can_ask alone. The test below covers the same function with nothing_new set.
TEST(Confirmation, TableOfCases) {
    // The flags are positional. By the cases below, the first agrees to a plain upgrade, the
    // second to a warning and the third to a downgrade; none of them stands in for another.
    const Consent none;
    const Consent yes{true, true, false};         // --yes
    const Consent downgrade{false, false, true};  // --allow-downgrade
    const Consent next{true, false, false};       // the wizard's Next
    struct Case {
        const char* name;
        Kind kind;
        Consent consent;
        // Matters only while consent is lacking: it then decides between Ask and NeedsAnswer. With
        // the right consent an update proceeds even when this is false, and None or
        // NothingSelected is refused even when it is true.
        bool can_ask;
        Action action;
        Topic topic;
    } cases[] = {
        {"nothing to install, even agreed to", Kind::None, yes, true, Action::Refuse,
         Topic::NoFirmware},
        {"no component chosen, even agreed to", Kind::NothingSelected, yes, true, Action::Refuse,
         Topic::NothingSelected},
        {"an upgrade is asked for", Kind::Newer, none, true, Action::Ask, Topic::Update},
        {"an upgrade nobody can confirm", Kind::Newer, none, false, Action::NeedsAnswer,
         Topic::Update},
        {"an upgrade agreed to", Kind::Newer, yes, false, Action::Proceed, Topic::Update},
        {"the wizard's Next agrees to an upgrade", Kind::Newer, next, true, Action::Proceed,
         Topic::Update},
        {"a reinstall warns", Kind::Same, next, true, Action::Ask, Topic::Warning},
        {"a blank device warns", Kind::Blank, none, false, Action::NeedsAnswer, Topic::Warning},
        {"an override agreed to", Kind::Incompatible, yes, false, Action::Proceed, Topic::Warning},
        {"an incomplete package agreed to", Kind::Incomplete, yes, true, Action::Proceed,
         Topic::Warning},
        {"yes does not cover a downgrade", Kind::Downgrade, yes, false, Action::NeedsAnswer,
         Topic::Downgrade},
        {"a downgrade is asked for", Kind::Downgrade, yes, true, Action::Ask, Topic::Downgrade},
        {"a downgrade allowed needs nothing more", Kind::Downgrade, downgrade, false,
         Action::Proceed, Topic::Downgrade},
        {"allowing downgrades agrees to nothing else", Kind::Same, downgrade, false,
         Action::NeedsAnswer, Topic::Warning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Confirmation got =
            korvan::update::confirmation_for(verdict_of(c.kind), c.consent, c.can_ask);
        // Action and topic are both compared because the action alone cannot tell cases apart:
        // Newer without consent and Same with the wizard's Next both give Ask, but one is about
        // Update and the other about Warning.
        EXPECT_EQ(got.action, c.action);
        EXPECT_EQ(got.topic, c.topic);
    }
}

// An update that would write only what the device has is left alone unless
// a reinstall is asked for; a general yes never asks for one.
TEST(Confirmation, NothingToDoUnlessAReinstallIsAskedFor) {
    const Consent yes{true, true, false, false};           // --yes
    // The fourth flag asks for a reinstall and does no more than that: on a Same verdict it lifts
    // NothingToDo, but the warning still needs the second flag, so the result without anyone to
    // ask is NeedsAnswer.
    const Consent reinstall{false, false, false, true};    // --reinstall
    const Consent reinstall_yes{true, true, false, true};  // --reinstall --yes
    // With the third flag set a Downgrade would proceed in the table above. Here it must end as
    // NothingToDo, which shows that nothing_new is weighed before the consent to a downgrade.
    const Consent everything{true, true, true, false};     // --yes --allow-downgrade
    const Consent next{true, false, false, true};          // the wizard's Next
    struct Case {
        const char* name;
        Kind kind;
        Consent consent;
        bool can_ask;
        Action action;
        Topic topic;
    } cases[] = {
        {"yes on an installed version", Kind::Same, yes, false, Action::NothingToDo,
         Topic::Reinstall},
        {"yes and a terminal", Kind::Same, yes, true, Action::NothingToDo, Topic::Reinstall},
        {"every flag but reinstall", Kind::Downgrade, everything, false, Action::NothingToDo,
         Topic::Reinstall},
        {"a ticked component that has the newer version", Kind::Incomplete, yes, false,
         Action::NothingToDo, Topic::Reinstall},
        {"reinstall still confirms the warning", Kind::Same, reinstall, false, Action::NeedsAnswer,
         Topic::Warning},
        {"reinstall confirmed", Kind::Same, reinstall_yes, false, Action::Proceed, Topic::Warning},
        {"the wizard still asks its warning", Kind::Same, next, true, Action::Ask, Topic::Warning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict verdict = verdict_of(c.kind);
        // Set apart from the kind, since an update can write nothing new under several verdicts:
        // the cases pair it with Same, Downgrade and Incomplete.
        verdict.nothing_new = true;
        const Confirmation got = korvan::update::confirmation_for(verdict, c.consent, c.can_ask);
        EXPECT_EQ(got.action, c.action);
        EXPECT_EQ(got.topic, c.topic);
    }
    // A refusal outranks both nothing_new and the reinstall flag: with no firmware to install, the
    // answer stays Refuse and does not become NothingToDo or a question.
    Verdict none = verdict_of(Kind::None);
    none.nothing_new = true;
    EXPECT_EQ(korvan::update::confirmation_for(none, reinstall, true).action, Action::Refuse);
}

}  // namespace
