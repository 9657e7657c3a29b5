#pragma once
// The update session without windows: the catalog, discovery of the
// connected devices, the choice of one device and the checks of its
// connections, the model override, the choice of version and components,
// the verdict, the download and the run of the flashers. Both faces (the
// wizard and the command line) call it and decide nothing of this
// themselves. Progress reaches the face through Events, questions through
// Questions; the face decides how to show and answer them. Every callback
// runs on the thread that called the session; cancel() may be called from
// any thread.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/json_utils.h"
#include "catalog/repo.h"
#include "host/sleep_inhibitor.h"
#include "transfer/download_job.h"
#include "update/catalog_load_job.h"
#include "update/catalog_report.h"
#include "update/component_row.h"
#include "update/device_checks.h"
#include "update/device_model.h"
#include "update/download_run.h"
#include "update/events.h"
#include "update/flash_run.h"
#include "update/flash_slot.h"
#include "update/module_pairing.h"
#include "update/rack_read_back.h"
#include "update/run_outcome.h"
#include "update/run_result.h"
#include "update/session_journal.h"
#include "update/update_progress.h"
#include "update/verdict.h"
#include "util/translatable.h"

class CurlClient;
class TftpShare;
namespace catalog_trust {
class DocumentTrust;
}

namespace korvan::update {

using nlohmann::json;

// What the desktop shows, while a run holds off sleep and shutdown, when the
// user tries either (the window passes its translation).
inline constexpr const char* kSleepReason = N_("Updating the firmware of a device");

// What the session knows while it works.
struct SessionState {
    std::shared_ptr<CurlClient> client;
    Repo repo;
    json device;           // the device to update: checked connections, chosen package
    json detected;         // the device as discovery and the checks found it
    json packages;         // the matching packages by version
    std::string selected;  // the chosen version
    bool model_overridden = false;
    json_utils::Variables variables;
    // The components of the chosen package, with the user's choice.
    std::vector<ComponentRow> rows;
};

// A model override that cannot be used.
class ModelOverrideError : public std::runtime_error {
public:
    enum class Reason {
        UnknownModel,     // the catalog has no such model
        MissingRevision,  // a hardware revision the model's packages depend on is unknown
    };
    ModelOverrideError(Reason reason, std::string model, std::string key = {});
    Reason reason() const { return m_reason; }
    const std::string& model() const { return m_model; }
    // The component whose revision is missing (MissingRevision).
    const std::string& key() const { return m_key; }

private:
    Reason m_reason;
    std::string m_model;
    std::string m_key;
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
    // Loads the catalog with its includes and says which documents were left
    // out and which models are left (throws when the built-in catalog
    // itself cannot be used).
    CatalogReport load_catalog();
    // The same on a worker, for a face that shows where it stands and may
    // stop it. The repository belongs to the job until its result() returns.
    std::unique_ptr<CatalogLoadJob> start_catalog_load();
    // Loads the built-in catalog alone, fetching nothing: the user chose to
    // work offline.
    CatalogReport load_catalog_offline();
    // Whether the built-in catalog alone names any device model, so that
    // working offline can update a device.
    bool offline_models() const;
    // What the catalog as loaded so far came to.
    CatalogReport catalog_report() { return update::catalog_report(m_state.repo); }
    Repo& repo() { return m_state.repo; }
    const std::shared_ptr<CurlClient>& client() const { return m_state.client; }
    // Everything the session knows, for tests that set up a situation.
    SessionState& state() { return m_state; }
    // Where downloaded files are kept from now on.
    void set_cache_dir(std::filesystem::path dir) { m_cache_dir = std::move(dir); }
    // The program's one TFTP server, which the Dante modules of every session
    // sharing it fetch from; without one each Dante flasher runs its own.
    void set_tftp_share(std::shared_ptr<TftpShare> share);

    // A session for another device of the same run, to be updated beside
    // this one: the catalog this session loaded (copied, not fetched again),
    // its cache, its document trust and its TFTP server; an HTTP client of
    // its own, so that downloads run side by side.
    std::unique_ptr<UpdateSession> for_another_device() const;

    // Every connected device, one record each: each USB device by itself,
    // with the network module known to belong to it (module_pairing.h);
    // each other network module by itself, after the USB devices. Each
    // probe goes through `wait`; its StepAbandoned leaves here.
    json find_devices(const Waiter& wait = {});
    // The pairs of USB serial and module host the user gave (a rack file),
    // used by every later find_devices before what the journal remembers.
    void set_rack(std::vector<ModulePair> rack) { m_rack = std::move(rack); }
    const std::vector<ModulePair>& rack() const { return m_rack; }
    // What the last find_devices noticed while pairing modules.
    const std::vector<PairingNote>& pairing_notes() const { return m_pairing_notes; }
    // How a module updated as a device of its own is read back, shared by
    // the sessions of one run (rack_read_back.h).
    void set_rack_read_back(std::shared_ptr<RackReadBack> read_back) {
        m_rack_read_back = std::move(read_back);
    }
    // How this session identifies a device again after a run.
    RackReadBack::Identify identifier() const;
    // `devices` (as find_devices gives them) with the records of one model
    // merged into one, keyed by model: the view of a face that offers one
    // device per model. Modules on their own of a model whose USB device has
    // its module paired are left out of it. The record of one USB device
    // merged with several modules on their own is marked kModulesUnpaired.
    static json by_model(const json& devices);
    // The record with each required connection checked ("ok" or "failed")
    // and the matching packages; nothing is asked.
    json checked(const json& record);

    enum class Choice {
        Chosen,     // the device to update, its packages matched
        Retry,      // the user asked to look again
        Cancelled,  // the user cancelled
        Ambiguous,  // the record has a connection more than once
        // The record is one USB device merged with network modules of its
        // model that none is paired with: a rack file (set_rack) would say
        // which is its, and finding the devices again would use it.
        ModulesUnpaired,
    };
    // Makes `record` the device to update: its variables, its required
    // connections (asking `questions` about missing ones and an unidentified
    // device), its packages and the latest version. A Retry answer is
    // returned, for a face that looks for the devices again.
    Choice try_choose(const json& record, const Questions& questions);
    // The same, checking again on Retry. False when the user cancelled or
    // the record cannot be used (`why` says why).
    bool choose(const json& record, const Questions& questions, std::string* why = nullptr);

    // The hardware revisions `model`'s packages depend on (component key ->
    // revision), as the device reports them ("" where it does not).
    std::map<std::string, std::string> hardware_revisions(const std::string& model);
    // The component keys whose hardware revision `model`'s packages depend on.
    std::vector<std::string> constraint_keys(const std::string& model) {
        return m_state.repo.constraint_keys(model);
    }
    // Uses `model` with the hardware revisions `hw` (component -> revision)
    // instead of what the device said; a revision `hw` lacks (or leaves
    // empty) is the one the detected device reported. Then the connections
    // the model requires are checked again (asking `questions`; without
    // questions whatever is missing is ignored) and the packages matched
    // again. Throws ModelOverrideError, before changing anything, for a
    // model the catalog lacks or a revision that stays unknown.
    void override_model(const std::string& model, std::map<std::string, std::string> hw,
                        const Questions* questions = nullptr);

    const json& device() const { return m_state.device; }
    // The device as discovery and the checks found it, before any override.
    const json& detected_device() const { return m_state.detected; }
    const json& packages() const { return m_state.packages; }
    bool model_overridden() const { return m_state.model_overridden; }
    const json_utils::Variables& variables() const { return m_state.variables; }

    // Available versions, newest first, and the newest.
    std::vector<std::string> versions() const;
    std::string latest() const;
    // The device as the core sees it: who it is and what each component of
    // the chosen package reports.
    DeviceModel device_model() const;
    // What the device holds as a whole: one package's version, or mixed
    // (said against the chosen package), as it reports itself now. After a
    // run, what the device reported when it was read back.
    DeviceVersion device_version() const;
    // The version of any device `record` (as discovery gives it), against
    // the newest package the catalog has for it.
    DeviceVersion version_of(const json& record);
    // Chooses a version of packages() and starts its components afresh;
    // throws std::invalid_argument for another.
    void select_version(const std::string& version);
    const std::string& selected_version() const { return m_state.selected; }

    // The components of the chosen package.
    const std::vector<ComponentRow>& rows() const { return m_state.rows; }
    // Includes row `index` in the update or leaves it out; throws
    // std::out_of_range for a row that does not exist.
    void select(std::size_t index, bool selected);
    // What the update of the selected components would do.
    Verdict verdict() const;

    // Fetches and verifies the selected files; the number ready. Stops with
    // TransferCancelled once cancel() was called.
    int download(const Events& events);

    // Programs every entry that download() prepared: the components the
    // model's "parallel" groups let run together at the same time, the rest
    // one after the other in catalog order. A cancel or a failure ends the
    // run at the next safe point: later components are skipped. Whatever
    // the ending, the device is then identified again and each component's
    // outcome is what it reports (read_back.h); the journal keeps those
    // versions and the rows their new installed versions. Throws nothing
    // the flashers throw: a failure is an outcome, its message in `error`.
    // Sleep and shutdown are held off while it runs.
    RunOutcome run(const Events& events, std::string* error = nullptr);
    // How the last run ended, by the one rule both faces use (run_result.h).
    RunResult run_result() const { return result_of(m_last_outcome, m_last_error); }
    // The components the last run confirmed updated, and those of the
    // package the device still lacks after it (left out of the run, or not
    // at the package's version when read back).
    std::vector<std::string> updated_components() const;
    std::vector<std::string> missing_components() const { return left_behind(m_state.rows); }
    // How the device is identified again after a run (by default through
    // its USB command line): for tests and the lab. Null: not identified.
    using Identify = std::function<json(const json& device)>;
    void set_identify(Identify identify) { m_identify = std::move(identify); }
    // The device as identified again after the last run (null when it was
    // not), for the face's summary.
    const json& identified_after_run() const { return m_after_run; }
    // Runs every component alone, whatever the model allows: a measure for
    // benchmarks that compare both.
    void set_sequential(bool sequential) { m_sequential = sequential; }

    // The text the desktop shows for the run's hold on sleep and shutdown.
    void set_sleep_reason(std::string reason) { m_sleep_reason = std::move(reason); }

    // From any thread: asks the work under way to stop. During the run a
    // flasher in a step that cannot stop finishes that step first (the
    // answer says so); no later component starts.
    CancelAnswer cancel();
    // Whether a flasher is at work now.
    bool flashing() const { return m_run.flashing(); }
    // Whether a flasher is held (only during a run).
    bool holds_flasher() const { return m_run.holds_flasher(); }
    // The reports of the last run: made, and shown through Events::progress.
    ReportTally tally() const { return m_run.tally(); }

    // The update journal: every run writes each component's attempt there
    // once the face has opened it (journal().open()).
    SessionJournal& journal() { return m_journal; }

private:
    // The chosen version's package becomes the install description; its
    // rows start afresh. No version: no install description.
    void install_selected();
    // Checks the required connections of the device to update.
    std::optional<Answer> check_connections(const Questions& questions);
    // The run's outcomes from what the device reports now; the first
    // failure that shows.
    std::string read_back(RunOutcome& outcome, const json& before);
    // Keeps the pairing of the device's module in the journal once an
    // update through a pairing the user gave succeeded.
    void remember_pairing(const json& device, const RunOutcome& outcome);

    std::string m_catalog_text;
    std::filesystem::path m_cache_dir;
    std::shared_ptr<catalog_trust::DocumentTrust> m_trust;
    std::shared_ptr<TftpShare> m_tftp;
    SessionState m_state;

    std::mutex m_cancel_mutex;
    bool m_cancel_requested = false;
    bool m_downloading = false;
    bool m_sequential = false;
    DownloadRun m_download;
    FlashRun m_run;
    host::SleepInhibitor m_sleep;
    std::string m_sleep_reason = kSleepReason;
    SessionJournal m_journal;
    Identify m_identify;
    std::vector<ModulePair> m_rack;
    std::vector<PairingNote> m_pairing_notes;
    std::shared_ptr<RackReadBack> m_rack_read_back;
    RunOutcome m_last_outcome;
    std::string m_last_error;
    json m_after_run;
};

}  // namespace korvan::update
