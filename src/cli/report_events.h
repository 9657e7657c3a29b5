#pragma once
// What the command line has to tell, one type per kind of event, each made
// once by the commands. The reporter decides how it looks: text lines, a
// progress bar or a JSON line.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transfer/download_job.h"
#include "update/catalog_report.h"
#include "update/run_outcome.h"
#include "update/run_result.h"
#include "update/update_progress.h"
#include "update/update_session.h"
#include "update/verdict.h"

namespace korvan::cli {

// One device found, as `devices` lists it.
struct DeviceListed {
    std::size_t index = 0;
    std::string name;  // "<model> at <location>"
    // "model", "components" (key -> "fw", "hw") and "connections" ("id",
    // "description", "status", "params" without credentials).
    nlohmann::json device;
};

// What `versions` says of one device.
struct VersionsListed {
    std::size_t index = 0;
    std::string name;
    nlohmann::json model;  // as the device record gives it
    std::string current;   // empty when unknown
    std::vector<std::string> available;
    std::string latest;
    std::string selected;
    update::Verdict verdict;
    std::vector<update::ComponentRow> rows;
};

struct DownloadProgress {
    std::string device;
    DownloadJob::Snapshot now;
};

struct ComponentStarted {
    std::string device;
    std::string component;
};

struct ComponentProgress {
    std::string device;
    std::string component;
    update::ProgressRecord report;
};

struct ComponentEnded {
    std::string device;
    std::string component;
    update::ComponentOutcome outcome;
};

enum class Level { Info, Warning, Error };

// A sentence for the user.
struct Message {
    Level level = Level::Info;
    std::string text;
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
    std::string device;
    update::RunResult result = update::RunResult::Failed;
    std::string version;
    std::string error;  // why the run stopped, when it failed on an error
    update::RunOutcome outcome;
};

// The end of `update --all`: one row per device, in order.
struct RackSummary {
    struct Row {
        std::string device;
        int exit_code = 0;
        std::string error;
    };
    std::vector<Row> devices;
};

}  // namespace korvan::cli
