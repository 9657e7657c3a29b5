#pragma once
// What the command line has to tell, one type per kind of event, each made
// once by the commands. The reporter decides how it looks: text lines, a
// progress bar or a JSON line.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/device_ref.h"
#include "cli/error_code.h"
#include "cli/text.h"
#include "transfer/download_job.h"
#include "update/catalog_report.h"
#include "update/run_outcome.h"
#include "update/run_result.h"
#include "update/update_journal.h"
#include "update/update_progress.h"
#include "update/update_session.h"
#include "update/verdict.h"

namespace korvan::cli {

// The run begins: the first event of every run.
struct RunStarted {
    std::string program;  // "korvan-update"
    std::string version;
    std::string command;  // "devices", "versions", "update"; empty when the command line was wrong
};

// A step of the run that shows no progress of its own.
struct Stage {
    enum class Kind {
        Catalog,    // the device catalog is being loaded
        Discovery,  // the devices are being looked for
    };
    Kind kind = Kind::Catalog;
};

// One device found, as `devices` lists it.
struct DeviceListed {
    std::size_t index = 0;
    DeviceRef device;
    // "components" (key -> "fw", "hw"), "connections" ("id", "description",
    // "status", "params" without credentials, "access" when it cannot be
    // opened) and "access" when the device cannot be used.
    nlohmann::json details;
    // Its version as a whole, against the latest package for it.
    update::DeviceVersion installed;
};

// What `versions` says of one device.
struct VersionsListed {
    std::size_t index = 0;
    DeviceRef device;
    std::string current;  // empty when unknown
    std::vector<std::string> available;
    std::string latest;
    std::string selected;
    update::Verdict verdict;
    std::vector<update::ComponentRow> rows;
    // How the components differ from the chosen package when `current` is "mixed".
    std::string mixed;
    std::string mixed_shown;  // the same in the user's language
};

struct DownloadProgress {
    DeviceRef device;
    DownloadJob::Snapshot now;
};

// A component of a run: its key ("stm32") and its description
// ("Controller (STM32)").
struct RunComponent {
    std::string key;
    std::string name;
};

struct ComponentStarted {
    DeviceRef device;
    RunComponent component;
};

struct ComponentProgress {
    DeviceRef device;
    RunComponent component;
    update::ProgressRecord report;
};

struct ComponentEnded {
    DeviceRef device;
    RunComponent component;
    update::ComponentOutcome outcome;
};

enum class Level { Info, Warning };

// A sentence for the user that is not a failure.
struct Message {
    Level level = Level::Info;
    Text text;
};

// Why the command, or the part of it for one device, failed.
struct Error {
    ErrorCode code = ErrorCode::Failed;
    Text text;
    std::optional<DeviceRef> device;  // the device it concerns, where there is one
};

// No device was found.
struct NoDevice {};

// What loading the catalog came to: the documents left out and whether any
// device model is left. Nothing is shown for a whole catalog with models.
struct CatalogLoaded {
    update::CatalogReport report;
};

// The end of one device's update.
struct UpdateResult {
    DeviceRef device;
    update::RunResult result = update::RunResult::Failed;
    std::string version;
    std::string error;  // why the run stopped, when it failed on an error
    update::RunOutcome outcome;
    // The package's components this run left out that do not have its
    // version: the device does not have the whole package.
    std::vector<std::string> left_out;
    // The device's version after the run, as it reported it when read back.
    update::DeviceVersion installed;
    // The keys of the outcome's components, in the same order.
    std::vector<std::string> keys;
    // The keys of left_out, in the same order.
    std::vector<std::string> left_out_keys;
};

// The end of `update --all`: one row per device, in order.
struct RackSummary {
    struct Row {
        DeviceRef device;
        int exit_code = 0;
        std::string error;
        bool up_to_date = false;  // nothing was programmed: the device had the version
        std::string from;         // the installed version before (empty: unknown)
        std::string to;           // the version chosen (empty: none)
        double seconds = 0;       // how long the device's update took
        // The host of a network module updated as a device of its own
        // (its USB device is not known); empty for every other device.
        std::string module_only;
    };
    std::vector<Row> devices;
};

// An update attempt the journal found cut off in an earlier run.
struct InterruptedFound {
    update::JournalAttempt attempt;
};

// history: the journal's attempts, oldest first.
struct HistoryListed {
    std::vector<update::JournalAttempt> attempts;
};

// Several devices are updated at once from now on (FleetEnded ends it): on a
// terminal each has a progress line of its own, redrawn in place.
struct FleetStarted {
    std::vector<DeviceRef> devices;
};
struct FleetEnded {};

// The run ends with `exit_code`: the last event of every run.
struct Finished {
    int exit_code = 0;
};

}  // namespace korvan::cli
