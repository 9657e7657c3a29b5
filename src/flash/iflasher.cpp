/*
 * Shared part of the flashers: cancel() merely raises an atomic flag for a running flash() to look
 * at, and the setters replace the callbacks through which it reports.
 */
#include "flash/iflasher.h"

#include "util/translatable.h"

void IFlasher::cancel() { m_cancelled.exchange(true); }

void IFlasher::set_progress_callback(ProgressCallback callback) {
    m_progress_callback = std::move(callback);
}

void IFlasher::set_warning_callback(WarningCallback callback) {
    // An empty callback becomes one that does nothing, since calling an empty std::function
    // throws.
    m_warning_callback = callback ? std::move(callback) : [](const std::string&) {};
}

const char* IFlasher::state_label(State state) {
    switch (state) {
        case State::Initializing:
            return N_("Initializing...");
        case State::Waiting:
            return N_("Waiting...");
        case State::Downloading:
            return N_("Downloading...");
        case State::Checking:
            return N_("Checking...");
        case State::Programming:
            return N_("Programming...");
        case State::Erasing:
            return N_("Erasing...");
        case State::Verifying:
            return N_("Verifying...");
        case State::Reading:
            return N_("Reading...");
        case State::Done:
            return N_("Done");
        case State::Cancelled:
            return N_("CANCELLED.");
    }
    // Reached only by a value outside the enumeration, since each named state returns above.
    return "";
}
