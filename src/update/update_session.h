#pragma once
// The update session without windows: the catalog, discovery of the
// connected devices, the choice of one device and the checks of its
// connections, the model override, the choice of version and files, the
// download and the run of the flashers. Progress reaches the face through
// Events, questions through Questions; the face decides how to show and
// answer them. Every Events callback runs on the thread that called the
// session; cancel() may be called from any thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/json_utils.h"
#include "catalog/repo.h"
#include "transfer/download_job.h"
#include "update/device_checks.h"
#include "update/download_run.h"
#include "update/events.h"
#include "update/flash_run.h"
#include "update/flash_slot.h"
#include "update/run_outcome.h"
#include "update/update_progress.h"
#include "update/verdict.h"

class CurlClient;
namespace catalog_trust {
class DocumentTrust;
}

namespace korvan::update {

using nlohmann::json;

// One row of the chosen package: a component and what the update does to it.
struct ComponentRow {
    std::string key;          // "fpga", "stm32", ...
    std::string description;  // "FPGA"
    std::string current;      // the installed version, as the device reports it
    std::string version;      // the version the package brings
    std::string file;         // the file name
    bool update = true;       // false when its connection was ignored
};

// What the session knows while it works. A face with names of its own for
// these (the wizard's application object) refers to them directly.
struct SessionState {
    std::shared_ptr<CurlClient> client;
    Repo repo;
    json device;           // the device to update: checked connections, chosen package
    json detected;         // the device as discovery and the checks found it
    json packages;         // the matching packages by version
    std::string selected;  // the chosen version
    bool model_overridden = false;
    json_utils::Variables variables;
    // The flasher of the component being programmed, and its reports.
    OwnedFlashSlot flash;
};

class UpdateSession {
public:
    // `catalog_text` is the built-in catalog (JSON with comments); `cache_dir`
    // holds downloaded files.
    UpdateSession(std::string catalog_text, std::filesystem::path cache_dir,
                  std::shared_ptr<CurlClient> client = {});

    // Every catalog document fetched from now on must pass `trust`
    // (signature and transport); without one, none is checked.
    void set_document_trust(std::shared_ptr<catalog_trust::DocumentTrust> trust) {
        m_trust = std::move(trust);
    }
    // Loads the catalog with its includes (throws on failure).
    void load_catalog();
    Repo& repo() { return m_state.repo; }
    SessionState& state() { return m_state; }
    // Where downloaded files are kept from now on.
    void set_cache_dir(std::filesystem::path dir) { m_cache_dir = std::move(dir); }

    // Every connected device, one record each: each USB device by itself,
    // each model found only on the network by itself.
    json find_devices();
    // The record with each required connection checked ("ok" or "failed")
    // and the matching packages; nothing is asked.
    json checked(const json& record);

    // Makes `record` the device to update: its variables, its required
    // connections (asking `questions` about missing ones and an unidentified
    // device), its packages and the latest version. False when the user
    // cancelled or the record cannot be used (`why` says why).
    bool choose(const json& record, const Questions& questions, std::string* why = nullptr);

    // Uses `model` with the hardware revisions `hw` (component -> revision)
    // instead of what the device said, and matches the packages again.
    void override_model(const std::string& model, const std::map<std::string, std::string>& hw);
    // The component keys whose hardware revision `model`'s packages depend on.
    std::vector<std::string> constraint_keys(const std::string& model) {
        return m_state.repo.constraint_keys(model);
    }

    const json& device() const { return m_state.device; }
    const json& detected_device() const { return m_state.detected; }
    const json& packages() const { return m_state.packages; }
    bool model_overridden() const { return m_state.model_overridden; }
    const json_utils::Variables& variables() const { return m_state.variables; }

    // Available versions, newest first, and the newest.
    std::vector<std::string> versions() const;
    std::string latest() const;
    // The installed version as the device reports it (its FPGA's).
    std::string current_version() const;
    // Chooses a version of packages(); throws std::invalid_argument for another.
    void select_version(const std::string& version);
    const std::string& selected_version() const { return m_state.selected; }

    // The components of the chosen package.
    std::vector<ComponentRow> rows() const;
    // What the update would do with `ticked` (row n ticked; missing rows unticked).
    Verdict verdict(const std::vector<bool>& ticked) const;

    // Fetches and verifies the ticked files; the number ready. Stops with
    // TransferCancelled once cancel() was called.
    int download(const std::vector<bool>& ticked, const Events& events);

    // Programs every entry that download() prepared, one after the other. A
    // cancel or a failure ends the run: later components are skipped. Throws
    // nothing the flashers throw: a failure is an outcome, its message in
    // `error`.
    RunOutcome run(const Events& events, std::string* error = nullptr);

    // From any thread: asks the work under way to stop. During the run only
    // where the flasher allows it; returns false (and changes nothing) when
    // it does not.
    bool cancel();
    // Whether a flasher is at work now.
    bool flashing() const { return m_run.flashing(); }
    // The reports of the last run: made, and shown through Events::progress.
    ReportTally tally() const { return m_run.tally(); }

private:
    std::string m_catalog_text;
    std::filesystem::path m_cache_dir;
    std::shared_ptr<catalog_trust::DocumentTrust> m_trust;
    SessionState m_state;

    std::mutex m_cancel_mutex;
    bool m_cancel_requested = false;
    bool m_downloading = false;
    DownloadRun m_download;
    FlashRun m_run;
};

// "<key>": "fw" of the record ("" when it has none).
std::string reported_version(const json& record, const std::string& key);

}  // namespace korvan::update
