/*
 * Takes one device through an update: load the catalog, find devices, choose one, download its
 * files, program it and read it back. m_state carries the work between these steps, so the catalog
 * must be loaded before devices are sought and a device chosen before its versions or rows mean
 * anything. Each change of version ends in install_selected, which puts the package into the
 * device record and rebuilds the rows that download and run work from. run journals each attempt
 * and then corrects its outcome by what the device reports. Cancelling goes through one mutex
 * shared by cancel, download and run.
 */
#include "update/update_session.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "catalog/json_utils.h"
#include "catalog/version.h"
#include "discovery/discovery.h"
#include "discovery/identify_again.h"
#include "host/device_lock.h"
#include "transfer/curl_client.h"
#include "update/device_id.h"
#include "update/device_log.h"
#include "update/read_back.h"
#include "update/run_plan.h"
#include "util/scope_exit.h"

namespace korvan::update {

namespace {

std::string text(const json& value) {
    return json_utils::to<std::string>(value);
}

// `work` through `wait`, or at once without one.
void wait_for(const Waiter& wait, const SlowStep& step, const std::function<void()>& work) {
    // Callers read what `work` wrote as soon as this returns, so a Waiter must not return before
    // the work has finished.
    if (wait)
        wait(step, work);
    else
        work();
}

// The revision `record` reports for component `key` ("" when none).
std::string reported_revision(const json& record, const std::string& key) {
    // Each level is tested first because subscripting a const json with a missing key is
    // undefined.
    if (record.is_object() && record.contains(key) && record[key].is_object() &&
        record[key].contains("hw"))
        return text(record[key]["hw"]);
    return {};
}

std::string override_message(ModelOverrideError::Reason reason, const std::string& model,
                             const std::string& key) {
    if (reason == ModelOverrideError::Reason::UnknownModel)
        return "the catalog has no model \"" + model + "\"";
    return "model \"" + model + "\" needs the hardware revision of " + key;
}

}  // namespace

// The base class is built first, so the message is composed while `model` and `key` still hold
// their text; the moves into the members come after.
ModelOverrideError::ModelOverrideError(Reason reason, std::string model, std::string key)
    : std::runtime_error(override_message(reason, model, key)),
      m_reason(reason),
      m_model(std::move(model)),
      m_key(std::move(key)) {}

// Without a client the session makes its own. for_another_device passes none, so each further
// session transfers through a separate client.
UpdateSession::UpdateSession(std::string catalog_text, std::filesystem::path cache_dir,
                             std::shared_ptr<CurlClient> client)
    : m_catalog_text(std::move(catalog_text)), m_cache_dir(std::move(cache_dir)) {
    m_state.client = client ? std::move(client) : std::make_shared<CurlClient>();
}

// The share is kept as well as handed to the run, so that for_another_device can pass it on.
void UpdateSession::set_tftp_share(std::shared_ptr<TftpShare> share) {
    m_tftp = std::move(share);
    m_run.set_services(FlasherServices{m_tftp});
}

// Hands over the settings and the repository, so the new session need not load the catalog again.
// The chosen device, its packages, rows and last outcome stay behind: the new session has to
// choose its own device before it can download or run. A setting added to this class that should
// hold for a whole run of several devices must be added here too.
std::unique_ptr<UpdateSession> UpdateSession::for_another_device() const {
    auto other = std::make_unique<UpdateSession>(m_catalog_text, m_cache_dir);
    other->m_trust = m_trust;
    other->m_state.repo = m_state.repo;
    other->set_tftp_share(m_tftp);
    other->m_sequential = m_sequential;
    other->m_sleep = m_sleep;
    other->m_sleep_reason = m_sleep_reason;
    other->m_identify = m_identify;
    other->m_rack = m_rack;
    other->m_rack_read_back = m_rack_read_back;
    // Every device's attempts go to the run's one journal.
    other->m_journal.open_like(m_journal);
    return other;
}

CatalogReport UpdateSession::load_catalog() {
    // The last two arguments make the parser throw on malformed text and accept comments in it.
    const json catalog = json::parse(m_catalog_text, nullptr, true, true);
    SPDLOG_INFO("loading the catalog with its includes");
    m_state.repo.load(m_state.client, catalog, 2, false, m_trust);
    CatalogReport report = catalog_report();
    log_catalog_report(report);
    return report;
}

std::unique_ptr<CatalogLoadJob> UpdateSession::start_catalog_load() {
    // Parsed before the job exists, so malformed text throws here, to the caller, and not from
    // within the job.
    json catalog = json::parse(m_catalog_text, nullptr, true, true);
    SPDLOG_INFO("loading the catalog with its includes");
    return std::make_unique<CatalogLoadJob>(m_state.repo, m_state.client, std::move(catalog), 2,
                                            m_trust);
}

bool UpdateSession::offline_models() const {
    // Parsed without exceptions: malformed text gives a discarded value, which is no object, and
    // so the answer is false.
    const json catalog = json::parse(m_catalog_text, nullptr, false, true);
    if (!catalog.is_object() || !catalog.contains("devices"))
        return false;
    const json& devices = catalog["devices"];
    return devices.is_object() && !devices.empty();
}

CatalogReport UpdateSession::load_catalog_offline() {
    const json catalog = json::parse(m_catalog_text, nullptr, true, true);
    SPDLOG_INFO("working offline: the built-in catalog only");
    m_state.repo.load(m_state.client, catalog, 2, true, m_trust);
    CatalogReport report = catalog_report();
    log_catalog_report(report);
    return report;
}

// Runs the catalog's autoconnect methods in order. Serial devices go straight into the result,
// while network modules are gathered apart until every method has run, because pairing needs both
// complete lists whatever order the catalog names the methods in. A catalog without an autoconnect
// array gives an empty list, not an error.
json UpdateSession::find_devices(const Waiter& wait) {
    const json& catalog = m_state.repo();
    json devices = json::array();
    if (!catalog.is_object() || !catalog.contains("autoconnect") ||
        !catalog["autoconnect"].is_array())
        return devices;
    json modules = json::array();
    for (const json& method : catalog["autoconnect"]) {
        if (!method.is_object() || !method.contains("id"))
            continue;
        const SlowStep step{SlowStep::Kind::Probe,
                            discovery::hint_text(method.value("hint", json()))};
        // A plain comparison: the star is part of the id, not a pattern. Methods with other ids
        // are passed over.
        if (method["id"] == json("uart-*")) {
            json found;
            wait_for(wait, step, [&] { found = discovery::probe_uart_devices(method); });
            for (json& record : found)
                devices.push_back(std::move(record));
        } else if (method["id"] == json("net-discovery")) {
            // One record per module, never merged by model. A host name
            // answered for from two addresses stays one record with both:
            // one of them is not the module, and choosing it finds it
            // ambiguous rather than taking either.
            json found;
            wait_for(wait, step,
                     [&] { found = discovery::probe_network_devices(method, m_state.repo); });
            for (json& record : found) {
                // Points into `modules`, so it is used before anything is appended, which could
                // move the elements, and it starts anew for each record.
                json* same = nullptr;
                for (json& module : modules)
                    if (module_host_key(module_host(module)) ==
                        module_host_key(module_host(record)))
                        same = &module;
                if (same)
                    json_utils::merge_extend(*same, record);
                else
                    modules.push_back(std::move(record));
            }
        }
    }
    // Pairings kept by remember_pairing after earlier updates, offered to pair_modules beside
    // those of the rack file.
    std::vector<ModulePair> remembered;
    for (auto& [serial, host] : m_journal.pairings())
        remembered.push_back({serial, host});
    m_pairing_notes = pair_modules(devices, modules, m_rack, remembered);
    SPDLOG_INFO("{} device(s) found", devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SPDLOG_INFO("{}", found_device_line(devices[i], i));
        // A component that waited for a power cycle shows what it got now.
        m_journal.confirm_power_cycles(devices[i]);
    }
    // An attempt whose ending never reached the journal is closed by what
    // its device reports now.
    m_journal.settle_from(devices);
    return devices;
}

// Builds an object from model to record. With one USB device and two modules of its model, none
// paired, the counts are 1 and 2: all three records are merged under the model and marked
// kModulesUnpaired. try_choose later reads that mark to tell this case from two devices of one
// model.
json UpdateSession::by_model(const json& devices) {
    json view = json::object();
    // A module on its own beside a USB device of its model whose module is
    // known belongs to another device: this view offers the paired one.
    auto paired_of_model = [&devices](const json& model) {
        for (const json& device : devices) {
            const std::string how = pairing_of(device);
            if (device.value("model", json()) == model &&
                (how == "rack" || how == "journal" || how == "only"))
                return true;
        }
        return false;
    };
    // Per model: its USB devices and its modules on their own in the view.
    std::map<std::string, std::pair<int, int>> members;
    for (const json& device : devices) {
        if (module_only(device) && paired_of_model(device.value("model", json())))
            continue;
        const std::string model = text(device.value("model", json()));
        auto& [usb, alone] = members[model];
        // Counted from the single record before it is merged, since the merged view no longer
        // tells which kind each member was.
        ++(module_only(device) ? alone : usb);
        if (view.contains(model))
            // Two devices of one model: their connections together, which
            // choosing then refuses as ambiguous.
            json_utils::merge_extend(view[model], device);
        else
            view[model] = device;
    }
    // One USB device beside several modules of its model, none known to be
    // its own: a rack file would tell which module is its.
    for (const auto& [model, count] : members)
        if (count.first == 1 && count.second > 1)
            view[model][kModuleMember] = {{"pairing", kModulesUnpaired}};
    return view;
}

// Checks a record without choosing it: the device and the variables are local copies, so the
// session's own choice stays as it was.
json UpdateSession::checked(const json& record) {
    json_utils::Variables variables;
    discovery::take_variables(record, variables);
    json device = record;
    // An empty model is returned as found, with no connection tried.
    if (device.value("model", json()) == json(""))
        return device;
    // Nobody to ask: what is missing stays "failed".
    check_device(m_state.repo, device, variables, {},
                 [&](const json& connection, const std::string&) {
                     return discovery::connection_check(connection, 1000, device);
                 });
    return device;
}

// try_choose stops only on Retry or Cancel; no answer, or Ignore, lets the choice go on.
std::optional<Answer> UpdateSession::check_connections(const Questions& questions) {
    return check_device(m_state.repo, m_state.device, m_state.variables, questions,
                        [&](const json& connection, const std::string& description) {
                            bool ok = false;
                            wait_for(questions.wait, {SlowStep::Kind::Check, description}, [&] {
                                ok = discovery::connection_check(connection, 1000, m_state.device);
                            });
                            return ok;
                        });
}

// One attempt at choosing. The steps build on each other: the connection checks complete the
// device record, the packages are matched against that record, the latest version comes from the
// packages, and install_selected needs the version. Moving the package lookup ahead of the checks
// would match a device that is not fully known yet.
UpdateSession::Choice UpdateSession::try_choose(const json& record, const Questions& questions) {
    m_state.variables.clear();
    // True when the record holds a connection more than once, as merged records do. The pairing
    // mark then decides which of the two refusals the user gets to read.
    if (discovery::take_variables(record, m_state.variables)) {
        if (pairing_of(record) == kModulesUnpaired) {
            SPDLOG_ERROR("several network modules answered for the chosen device, none paired");
            return Choice::ModulesUnpaired;
        }
        SPDLOG_ERROR("the chosen device has a connection more than once");
        return Choice::Ambiguous;
    }
    // The override flag and the rows belong to the device chosen before, so they are reset
    // together with it.
    m_state.device = record;
    m_state.model_overridden = false;
    m_state.rows.clear();
    const std::optional<Answer> answer = check_connections(questions);
    if (answer == Answer::Retry)
        return Choice::Retry;
    if (answer == Answer::Cancel)
        return Choice::Cancelled;
    // Copied after the checks, so it includes what they found. override_model takes missing
    // revisions from it and verdict looks here for a blank device, so an override must leave it
    // alone.
    m_state.detected = m_state.device;
    m_state.packages = m_state.repo.GetMatchingFirmwarePackages(m_state.device);
    SPDLOG_INFO("{} matching firmware package(s)",
                m_state.packages.is_object() ? m_state.packages.size() : 0);
    m_state.selected = latest();
    install_selected();
    return Choice::Chosen;
}

// Repeats try_choose for as long as the user answers Retry, each time from the untouched `record`.
// `why` is written only when the result is false.
bool UpdateSession::choose(const json& record, const Questions& questions, std::string* why) {
    for (;;) {
        switch (try_choose(record, questions)) {
            case Choice::Chosen:
                return true;
            case Choice::Retry:
                continue;
            case Choice::Cancelled:
                if (why)
                    *why = "cancelled";
                return false;
            case Choice::Ambiguous:
                if (why)
                    *why = "Please make sure only a single device of one type is connected.";
                return false;
            case Choice::ModulesUnpaired:
                if (why)
                    *why =
                        "Several network modules of this device's type answered; a rack file "
                        "tells which module belongs to which device.";
                return false;
        }
    }
}

// A revision the device does not report stays in the map as an empty string, so the caller can see
// which ones are still to be asked for.
std::map<std::string, std::string> UpdateSession::hardware_revisions(const std::string& model) {
    std::map<std::string, std::string> revisions;
    for (const std::string& key : m_state.repo.constraint_keys(model))
        revisions[key] = reported_revision(m_state.device, key);
    return revisions;
}

// Validates before it changes anything: an unknown model or a missing revision throws while the
// device, packages and rows are still those of the earlier choice. Afterwards it matches packages
// again, because those found for the detected model may not fit the new one, and selects the
// latest of them.
void UpdateSession::override_model(const std::string& model, std::map<std::string, std::string> hw,
                                   const Questions* questions) {
    const json& models = m_state.repo.device_catalog();
    if (!models.is_object() || !models.contains(model))
        throw ModelOverrideError(ModelOverrideError::Reason::UnknownModel, model);
    for (const std::string& key : m_state.repo.constraint_keys(model)) {
        // Creates an empty entry when the caller gave none. A given revision wins, then the
        // detected one; if both are empty the override is refused.
        std::string& revision = hw[key];
        if (revision.empty())
            revision = reported_revision(m_state.detected, key);
        if (revision.empty())
            throw ModelOverrideError(ModelOverrideError::Reason::MissingRevision, model, key);
    }
    m_state.model_overridden = apply_model_override(m_state.device, m_state.detected, model, hw);
    SPDLOG_INFO("model overridden to \"{}\" (differs from the detected device: {})", model,
                m_state.model_overridden);
    if (questions) {
        // Retry checks again; whatever the last answer, the packages are
        // those of the new model.
        while (check_connections(*questions) == Answer::Retry) {
        }
    } else {
        // The device may be half-written: what is missing is ignored.
        Questions ignore;
        ignore.unidentified = [] { return Answer::Ignore; };
        ignore.missing_connections = [](const std::string&) { return Answer::Ignore; };
        check_connections(ignore);
    }
    m_state.packages = m_state.repo.GetMatchingFirmwarePackages(m_state.device);
    m_state.selected = latest();
    install_selected();
}

std::vector<std::string> UpdateSession::versions() const {
    return json_utils::sorted_keys(m_state.packages);
}

// Relies on sorted_keys putting the newest version first. Empty when no package matches, which
// install_selected takes as nothing to install.
std::string UpdateSession::latest() const {
    const auto all = versions();
    return all.empty() ? std::string() : all.front();
}

DeviceModel UpdateSession::device_model() const {
    return update::device_model(m_state.device, m_state.device.is_object()
                                                    ? m_state.device.value("install", json())
                                                    : json());
}

DeviceVersion UpdateSession::device_version() const {
    return update::device_version(m_state.device, m_state.packages, m_state.selected);
}

// Works for a record that is not the chosen one: it looks up that record's own packages and
// measures against the newest of them, leaving m_state's selection alone.
DeviceVersion UpdateSession::version_of(const json& record) {
    if (!record.is_object() || !record.contains("model"))
        return {};
    const json packages = m_state.repo.GetMatchingFirmwarePackages(record);
    const auto all = json_utils::sorted_keys(packages);
    return update::device_version(record, packages, all.empty() ? std::string() : all.front());
}

// Speaks of the last run only, after read_back has had its say on the outcomes.
std::vector<std::string> UpdateSession::updated_components() const {
    std::vector<std::string> updated;
    for (std::size_t i = 0; i < m_last_outcome.size(); ++i)
        if (m_last_outcome.outcome(i) == ComponentOutcome::Updated)
            updated.push_back(m_last_outcome.component(i));
    return updated;
}

// The check matters beyond the message: install_selected subscripts the packages, and for an
// unknown key that would insert a null package instead of failing.
void UpdateSession::select_version(const std::string& version) {
    if (!m_state.packages.is_object() || !m_state.packages.contains(version))
        throw std::invalid_argument("no firmware package " + version + " for this device");
    m_state.selected = version;
    install_selected();
}

// Keeps the device's "install" member and the rows in step with the selected version. The rows are
// built afresh, so ticks set through select() do not survive a change of version and have to be
// set again.
void UpdateSession::install_selected() {
    if (m_state.selected.empty()) {
        // Erasing a key from a json value that is no object throws, and before a choice the device
        // may be none.
        if (m_state.device.is_object())
            m_state.device.erase("install");
    } else {
        m_state.device["install"] = m_state.packages[m_state.selected];
    }
    m_state.rows = component_rows(m_state.device);
}

// An index beyond the rows throws std::out_of_range.
void UpdateSession::select(std::size_t index, bool selected) {
    m_state.rows.at(index).selected = selected;
}

// Gathers the facts and leaves the judgement to versions_verdict. `blank` is taken from the
// detected device, since an override gives the current one a model. With three rows of which two
// are ticked, `rows` is 3 and `ticked` is 2; the counts of installed and newer components cover
// ticked rows only.
Verdict UpdateSession::verdict() const {
    VerdictInput in;
    const DeviceVersion version = device_version();
    in.current = version.version;
    in.mixed = version.mixed();
    in.selected = m_state.selected;
    in.latest = latest();
    in.blank = m_state.detected.is_object() && m_state.detected.value("model", json()) == json("");
    in.overridden = m_state.model_overridden;
    in.rows = static_cast<int>(m_state.rows.size());
    for (const ComponentRow& row : m_state.rows)
        if (row.selected) {
            ++in.ticked;
            if (already_installed(row))
                ++in.installed;
            // Both versions must be known: a component that reports none is not counted as newer
            // than its package.
            if (!row.current.empty() && !row.version.empty() &&
                version_compare(row.current, row.version) > 0)
                ++in.newer;
        }
    return versions_verdict(in);
}

int UpdateSession::download(const Events& events) {
    {
        // A cancel that came before the download is used up here and stops it before any transfer.
        // The lock ends with this block, because holding it through the download would make
        // cancel() wait until there was nothing left to stop.
        std::lock_guard lock(m_cancel_mutex);
        if (m_cancel_requested) {
            m_cancel_requested = false;
            throw TransferCancelled();
        }
        m_downloading = true;
    }
    // Runs on a throw as well, so a failed or cancelled download does not leave cancel() aiming at
    // a transfer that has ended.
    const util::ScopeExit forget([this] {
        std::lock_guard lock(m_cancel_mutex);
        m_downloading = false;
        // A cancel is used up by the download it stopped.
        m_cancel_requested = false;
    });
    // Proof from an earlier download must not stand for files that this one may fail to get.
    for (ComponentRow& row : m_state.rows)
        row.verified.clear();
    const int ready =
        m_download.run(m_state.device, m_state.rows, *m_state.client, m_cache_dir, events);
    // The rows say which digests proved each file the download made ready.
    const std::vector<ComponentRow> checked = component_rows(m_state.device);
    // Only the digests are copied over. Replacing the rows with the fresh ones would lose the
    // user's ticks.
    for (std::size_t i = 0; i < m_state.rows.size() && i < checked.size(); ++i)
        m_state.rows[i].verified = checked[i].verified;
    return ready;
}

// Programs the ticked components and settles what became of them. The device lock comes first and
// is held until return, so it covers the read-back too. The outcome passes through read_back
// before the journal's run_ended, the pairing and m_last_outcome see it, so they work from the
// confirmed results and not just from what the flashers claimed.
RunOutcome UpdateSession::run(const Events& events, std::string* error) {
    {
        std::lock_guard lock(m_cancel_mutex);
        m_cancel_requested = false;
    }
    // No second copy of the program on this device while this one writes to
    // it; one already there leaves the device untouched.
    std::optional<host::DeviceLock> held;
    // The lock is declared outside the try block so that it outlives it. The connection variables
    // are filled in first, so the lock is taken on the device's actual ids.
    try {
        held.emplace(host::device_lock_folder(),
                     exclusive_ids(json_utils::fill_variables(m_state.device, m_state.variables)));
    } catch (const std::exception& e) {
        SPDLOG_ERROR("update refused: {}", e.what());
        if (error)
            *error = e.what();
        // The refusal still lists the ticked components, all skipped, so callers can go through it
        // like the outcome of a real run.
        std::vector<std::string> selected;
        for (const ComponentRow& row : m_state.rows)
            if (row.selected)
                selected.push_back(row.description);
        RunOutcome refused(std::move(selected));
        refused.skip_pending();
        // The run's result says why: a failure, not a cancel.
        m_last_outcome = refused;
        m_last_error = e.what();
        return refused;
    }
    // Neither sleep nor shutdown while the run may touch a device.
    const auto no_sleep = m_sleep.hold(m_sleep_reason);
    // The model's groups of components that may be programmed together.
    json parallel;
    // `parallel` stays null when the session is sequential or the catalog entry names no groups,
    // and m_run then gets no groups to program together.
    const json& models = m_state.repo.device_catalog();
    const json model = m_state.device.is_object() ? m_state.device.value("model", json()) : json();
    if (!m_sequential && model.is_string() && models.is_object() &&
        models.contains(model.get<std::string>())) {
        const json& entry = models[model.get<std::string>()];
        if (entry.is_object() && entry.contains("parallel"))
            parallel = entry["parallel"];
    }
    // Each attempt is in the journal before its flasher touches the device.
    m_journal.run_starting(m_state.device);
    // A copy of the caller's events in which two callbacks write to the journal first and then
    // pass the call on; the others go through unchanged. `events` is captured by reference, which
    // holds because the copy is used only during this call.
    Events recorded = events;
    recorded.component_started = [this, &events](std::size_t index, const std::string& name) {
        m_journal.component_started(index);
        if (events.component_started)
            events.component_started(index, name);
    };
    recorded.component_ended = [this, &events](std::size_t index, ComponentOutcome outcome) {
        m_journal.component_ended(index, outcome);
        if (events.component_ended)
            events.component_ended(index, outcome);
    };
    // Kept because read_back writes the newly reported versions into m_state.device, while the
    // read-back and the pairing need the record the run started from.
    const json before = m_state.device;
    std::string why;
    RunOutcome outcome = m_run.run(m_state.device, m_state.variables, parallel, recorded, &why);
    const std::string failure = read_back(outcome, before);
    // The run's own error comes first; a failure found by reading back is told only when the run
    // gave none.
    if (why.empty())
        why = failure;
    m_journal.run_ended(outcome);
    remember_pairing(before, outcome);
    m_last_outcome = outcome;
    m_last_error = why;
    if (error && error->empty())
        *error = why;
    return outcome;
}

namespace {

// A component the identification does not report, whose family reads its
// version through its own connection, is asked through that connection again
// (the device `before` the run names it with its parameters).
void ask_connections_again(const json& before, const std::vector<ReadBackPart>& parts,
                           json& after) {
    // Without a model the identification itself did not succeed, so there is no record to
    // complete.
    if (!after.is_object() || !after.contains("model") || !before.is_object() ||
        !before.contains("connections") || !before["connections"].is_array())
        return;
    const json components = before.contains("install") && before["install"].is_object()
                                ? before["install"].value("components", json::object())
                                : json::object();
    for (const ReadBackPart& part : parts) {
        // Parts that already report a version are left alone; only the gaps cost another
        // connection check.
        if (!reported_version(after, part.key).empty() || !components.is_object() ||
            !components.contains(part.key) || !components[part.key].is_array())
            continue;
        std::string id;
        // Takes the first entry marked for update that names a connection. If the first entry has
        // "update" false and the second has it true with connection "a", the connection with id
        // "a" is asked.
        for (const json& entry : components[part.key])
            if (entry.is_object() && entry.value("update", false) && entry.contains("connection") &&
                entry["connection"].is_string()) {
                id = entry["connection"].get<std::string>();
                break;
            }
        for (const json& connection : before["connections"])
            if (!id.empty() && connection.is_object() && connection.value("id", json()) == json(id))
                discovery::connection_check(connection, 1000, after);
    }
}

}  // namespace

// An identification set on the session replaces the usual one, and for_another_device hands it on.
RackReadBack::Identify UpdateSession::identifier() const {
    if (m_identify)
        return m_identify;
    return [](const json& device) { return discovery::identify_again(device); };
}

void UpdateSession::remember_pairing(const json& device, const RunOutcome& outcome) {
    // A pairing the user gave is kept once an update through it succeeded:
    // a component reached through the module that the USB device then
    // reports at its new version.
    if (pairing_of(device) != "rack")
        return;
    bool confirmed = false;
    std::size_t index = 0;
    // The outcome holds only ticked components, so its index advances only on ticked rows. With
    // rows ticked, unticked, ticked, the third row is outcome 1. Counting all rows would credit a
    // component with another one's result.
    for (const ComponentRow& row : m_state.rows) {
        if (!row.selected)
            continue;
        const std::size_t i = index++;
        if (i >= outcome.size() || outcome.outcome(i) != ComponentOutcome::Updated)
            continue;
        if (device.contains("connections") && device["connections"].is_array())
            for (const json& connection : device["connections"])
                if (connection.is_object() &&
                    connection.value("id", json()) == json(row.connection_id) &&
                    module_connection(connection))
                    confirmed = true;
    }
    if (!confirmed)
        return;
    // Both ends must be known: the serial number is what the pairing is kept under and the host is
    // its value.
    const JournalDevice usb = journal_device(device);
    const std::string host = paired_host(device);
    if (usb.serial.empty() || host.empty())
        return;
    SPDLOG_INFO("the journal keeps the pairing of {} with module {}", usb.serial, host);
    // Stored in the same key form that find_devices uses to compare hosts.
    m_journal.remember_pairing(usb.serial, module_host_key(host));
}

// Asks the device what it now runs and lets confirm_outcomes settle each outcome by the answer;
// returns the failure that found, or an empty string. The session's device and rows take over the
// reported versions only if the answer names a model, so a device that does not come back keeps
// its earlier figures.
std::string UpdateSession::read_back(RunOutcome& outcome, const json& before) {
    // Cleared first, so that a read-back that fails does not leave the record of an earlier run in
    // place.
    m_after_run = nullptr;
    if (outcome.size() == 0)
        return {};
    const std::vector<ReadBackPart> parts = read_back_parts(before);
    const auto start = std::chrono::steady_clock::now();
    json after;
    if (module_only(before)) {
        // Its USB device is not known: what the USB devices of its model
        // report once the run's other devices are done.
        if (m_rack_read_back)
            after = m_rack_read_back->identify(before);
        if (after.is_object()) {
            // Keeps the model and the parts this run handled. The rest of the answer describes the
            // USB device, not this module.
            json own = {{"model", after.value("model", json())}};
            for (const ReadBackPart& part : parts)
                if (after.contains(part.key))
                    own[part.key] = after[part.key];
            after = std::move(own);
        }
    } else {
        after = identifier()(before);
    }
    SPDLOG_INFO("device read back in {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
    ask_connections_again(before, parts, after);
    const std::string failure = confirm_outcomes(outcome, parts, after);
    for (std::size_t i = 0; i < outcome.size(); ++i)
        SPDLOG_INFO("{}: {} (the device reports {})", outcome.component(i),
                    outcome_word(outcome.outcome(i)),
                    outcome.reported(i).empty() ? std::string("no version") : outcome.reported(i));
    m_journal.run_confirmed(outcome);
    if (after.is_object() && after.contains("model") && after["model"].is_string() &&
        !after["model"].get<std::string>().empty()) {
        // What each component reports now is the device's installed version.
        for (const auto& [key, value] : after.items())
            if (value.is_object() && (value.contains("fw") || value.contains("hw")))
                m_state.device[key] = value;
        // Brings the rows up to date, so that a verdict asked for after the run compares with what
        // is installed now.
        for (ComponentRow& row : m_state.rows)
            row.current = reported_version(m_state.device, row.key);
        // Moved last, since the loops above still read it.
        m_after_run = std::move(after);
    }
    return failure;
}

// During a download only the transfer is stopped, and the answer is a default one; otherwise the
// run decides what can be cancelled. With neither going on, the request stays set and the next
// download() throws TransferCancelled, unless a run starts first and clears it.
CancelAnswer UpdateSession::cancel() {
    std::lock_guard lock(m_cancel_mutex);
    m_cancel_requested = true;
    if (m_downloading) {
        m_download.cancel();
        return {};
    }
    // A download not begun yet must not begin either.
    return m_run.cancel();
}

}  // namespace korvan::update
