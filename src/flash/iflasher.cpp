#include "flash/iflasher.h"

void IFlasher::cancel() { m_cancelled.exchange(true); }

void IFlasher::set_progress_callback(ProgressCallback callback) {
    m_progress_callback = std::move(callback);
}

void IFlasher::set_warning_callback(WarningCallback callback) {
    m_warning_callback = callback ? std::move(callback) : [](const std::string&) {};
}

const char* IFlasher::state_label(State state) {
    switch (state) {
        case State::Initializing:
            return "Initializing...";
        case State::Waiting:
            return "Waiting...";
        case State::Downloading:
            return "Downloading...";
        case State::Checking:
            return "Checking...";
        case State::Programming:
            return "Programming...";
        case State::Erasing:
            return "Erasing...";
        case State::Verifying:
            return "Verifying...";
        case State::Reading:
            return "Reading...";
        case State::Done:
            return "DONE.";
        case State::Cancelled:
            return "CANCELLED.";
    }
    return "";
}
