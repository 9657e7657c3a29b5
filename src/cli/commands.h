#pragma once
// The commands of korvan-update: devices, versions and update. Each asks the
// update session, renders what it says through the reporter and asks the
// user through the prompt; the decisions are the session's.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/options.h"
#include "cli/prompt.h"
#include "cli/reporter.h"
#include "update/fleet_run.h"
#include "update/update_session.h"

namespace korvan::cli {

// A question choose() would ask, left for a thread that may ask it.
struct QuestionDeferred {};

class Commands {
public:
    // The session, the reporter and the prompt outlive the commands.
    Commands(Options options, update::UpdateSession& session, Reporter& reporter, Prompt& prompt)
        : m_o(std::move(options)), m_session(session), m_report(reporter), m_prompt(prompt) {}

    // Loads the catalog, finds the devices and runs the command of the
    // options; the exit code (exit_codes.h).
    int run();
    // Ctrl-C, from the signal thread: cancels where that is safe, and ends
    // the process at once while nothing is being written.
    void interrupt();

private:
    int devices(const nlohmann::json& found);
    int versions(const nlohmann::json& found);
    int update(const nlohmann::json& found);
    int update_one(const nlohmann::json& record, std::size_t index);
    // The journal's commands (journal_commands.cpp): the history, the
    // interrupted attempts told at start, and update --resume.
    int history();
    void report_interrupted();
    int resume(const nlohmann::json& found);
    // Downloads the files `session` chose and programs the device; its exit
    // code. `alone`: the only device being written now.
    int write(update::UpdateSession& session, const DeviceRef& device, bool alone);
    // --all with --jobs above 1: every device chosen and confirmed first, then
    // up to --jobs of them downloaded and programmed at once.
    int update_fleet(const nlohmann::json& found);
    // Chooses `record` for `session` and the version the options name.
    // Without `may_ask`, a question for the user throws QuestionDeferred
    // instead of being asked (any thread may then call it).
    void choose(update::UpdateSession& session, const nlohmann::json& record, bool may_ask = true);
    // Selects the components --components names (all by default), never one
    // whose connection was ignored.
    void select_components(update::UpdateSession& session);
    // Whether the user asked for component `key` (every one without --components).
    bool wanted(const std::string& key) const;
    // Why components the user asked for were left out because another
    // program holds their connection ("FPGA left out: <message>"); empty
    // when none was.
    std::string left_out_for_access(const update::UpdateSession& session) const;
    // False when there is nothing to do: the device has the chosen version.
    bool confirm(update::UpdateSession& session, const DeviceRef& device);
    // Ctrl-C while several devices are written: each one's session is asked
    // to stop where its flasher can.
    void interrupt_fleet();
    // The devices `--device` names among those found (all without it).
    nlohmann::json named_devices(const nlohmann::json& found);
    // The device a command works on, once it has chosen one.
    std::optional<DeviceRef> current_device() const;
    // What pairing the network modules noticed (an unknown serial or host
    // of the rack file).
    void show_pairing_notes();
    // The summary row of discovery's `record`: a module updated as a device
    // of its own names its host.
    static RackSummary::Row summary_row(const nlohmann::json& record, std::size_t index);

    Options m_o;
    update::UpdateSession& m_session;
    Reporter& m_report;
    Prompt& m_prompt;
    DeviceRef m_current_device;
    // The last update_one() found the device up to date and programmed nothing.
    bool m_up_to_date = false;
    std::string m_from;  // the version of the device update_one chose, before its run
    std::atomic<bool> m_interrupted{false};
    // From the download to the end of the run: Ctrl-C goes through the session.
    std::atomic<bool> m_working{false};
    std::mutex m_working_mutex;
    // While several devices are written at once: the run of them and the
    // devices in its order.
    bool m_fleet = false;                    // guarded by m_working_mutex
    std::vector<DeviceRef> m_fleet_devices;  // guarded by m_working_mutex
    update::FleetRun m_fleet_run;
};

}  // namespace korvan::cli
