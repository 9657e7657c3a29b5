/*
 * Turns the version strings and component counts a caller has gathered into one verdict: a kind, a
 * sentence and whether the user must confirm. It keeps no state and asks nothing of the device, so
 * the answer is only as good as the counts passed in. A second function maps each kind to a fixed
 * word for machine-readable output.
 */
#include "update/verdict.h"

#include "catalog/version.h"
#include "util/translatable.h"

namespace korvan::update {

Verdict versions_verdict(const VerdictInput& in) {
    using Kind = Verdict::Kind;
    Verdict verdict;
    if (in.selected.empty())
        return {Kind::None, N_("No firmware available"), false};
    // A package without rows passes this check and is judged by its version strings alone.
    if (in.rows > 0 && in.ticked == 0)
        return {Kind::NothingSelected,
                N_("No component is selected: tick the components to update"), false};
    const bool is_latest = in.selected == in.latest;
    // A mixed device is older or newer by its components: a downgrade when
    // one to update would get an older version.
    const int order = !in.mixed                   ? version_compare(in.current, in.selected)
                      : in.newer > 0              ? 1
                      : in.installed == in.ticked ? 0
                                                  : -1;
    // The order matters: a blank or overridden device is settled before the comparison with its
    // reported version can count. A mixed device with 3 ticked, 2 installed and 1 newer gives
    // order 1, a downgrade; with none newer it gives -1.
    if (in.blank)
        verdict = {Kind::Blank, N_("Firmware will be installed on an unknown/blank device"), true};
    else if (in.overridden)
        verdict = {Kind::Incompatible, N_("Firmware is incompatible with detected device"), true};
    else if (order > 0)
        verdict = {Kind::Downgrade, N_("Downgrading: An older version will be installed"), true};
    else if (order < 0)
        verdict = {Kind::Newer,
                   is_latest ? N_("Latest firmware will be installed")
                             : N_("A newer firmware will be installed"),
                   false};
    else
        verdict = {Kind::Same,
                   is_latest ? N_("Latest firmware already installed")
                             : N_("Selected firmware already installed"),
                   true};
    // Only Newer arrives here without needing confirmation, so a downgrade keeps its stronger
    // warning even when components are left out.
    if (!verdict.needs_confirmation && in.ticked < in.rows)
        verdict = {Kind::Incomplete, N_("Not all components will be updated"), true};
    // A blank or overridden device's own report is not to be trusted.
    verdict.nothing_new = !in.blank && !in.overridden && in.ticked > 0 && in.installed == in.ticked;
    // The flag is set last because each assignment above replaces the whole struct and would reset
    // it.
    return verdict;
}

const char* verdict_name(Verdict::Kind kind) {
    switch (kind) {
        case Verdict::Kind::None:
            return "none";
        case Verdict::Kind::Blank:
            return "blank-device";
        case Verdict::Kind::Incompatible:
            return "incompatible";
        case Verdict::Kind::Downgrade:
            return "downgrade";
        case Verdict::Kind::Newer:
            return "upgrade";
        case Verdict::Kind::Same:
            return "already-installed";
        case Verdict::Kind::Incomplete:
            return "incomplete";
        case Verdict::Kind::NothingSelected:
            return "nothing-selected";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // about an unhandled new kind.
    return "unknown";
}

}  // namespace korvan::update
