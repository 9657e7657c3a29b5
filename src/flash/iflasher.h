#pragma once
// The interface every flasher implements: program one local file into one
// component of the device, report progress, and stop when asked where the
// flasher allows it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

class IFlasher {
public:
    // The values are fixed: the update run maps them to its labels.
    enum class State : int {
        Initializing = 0,
        Waiting = 1,
        Downloading = 2,
        Checking = 3,
        Programming = 4,
        Erasing = 5,
        Verifying = 6,
        Reading = 7,
        Done = 8,
        Cancelled = 9,
    };

    // (state, progress in thousandths or seconds left while Waiting, current, total, cancellable)
    using ProgressCallback = std::function<void(State, int, int, int, bool)>;

    class Error : public std::runtime_error {
    public:
        explicit Error(const std::string& message) : std::runtime_error(message) {}
    };

    // Programs the file. True when programmed, false only when stopped by cancel();
    // every failure is thrown.
    virtual bool flash(const std::string& path) = 0;

    // Asks the flasher to stop; it decides where it looks at the request.
    virtual void cancel();

    virtual ~IFlasher() = default;

    void set_progress_callback(ProgressCallback callback = [](State, int, int, int, bool) {});
    // Receives what the user should know about an update that goes on, such
    // as a change to a slower way of programming; called on the flash thread.
    using WarningCallback = std::function<void(const std::string&)>;
    void set_warning_callback(WarningCallback callback);

    // The label the update run shows for a state ("Programming...", "DONE.", ...),
    // in English and marked for the translation catalog.
    static const char* state_label(State state);

    ProgressCallback m_progress_callback = [](State, int, int, int, bool) {};
    WarningCallback m_warning_callback = [](const std::string&) {};
    std::atomic<bool> m_cancelled{false};
    uint64_t m_delay_before = 0;  // ms to wait before touching the device
    uint64_t m_delay_after = 0;   // ms, read from the catalog; no flasher uses it
};
