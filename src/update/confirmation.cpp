#include "update/confirmation.h"

namespace korvan::update {

Confirmation confirmation_for(const Verdict& verdict, const Consent& consent, bool can_ask) {
    using Action = Confirmation::Action;
    using Topic = Confirmation::Topic;
    if (verdict.kind == Verdict::Kind::None)
        return {Action::Refuse, Topic::NoFirmware};
    if (verdict.kind == Verdict::Kind::NothingSelected)
        return {Action::Refuse, Topic::NothingSelected};
    if (verdict.nothing_new && !consent.reinstall)
        return {Action::NothingToDo, Topic::Reinstall};
    Topic topic = Topic::Update;
    bool agreed = consent.update;
    if (verdict.kind == Verdict::Kind::Downgrade) {
        topic = Topic::Downgrade;
        agreed = consent.downgrade;
    } else if (verdict.needs_confirmation) {
        topic = Topic::Warning;
        agreed = consent.warning;
    }
    if (agreed)
        return {Action::Proceed, topic};
    return {can_ask ? Action::Ask : Action::NeedsAnswer, topic};
}

}  // namespace korvan::update
