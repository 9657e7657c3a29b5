#pragma once
// The application object: start-up, the wizard and its pages, the state that
// lives for the whole run, and the reporting of runtime errors.
#include <wx/app.h>
#include <wx/event.h>
#include <wx/iconbndl.h>
#include <wx/string.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/config_json.h"
#include "catalog/repo.h"
#include "flash/iflasher.h"
#include "update/flash_slot.h"
#include "update/run_outcome.h"
#include "update/update_progress.h"
#include "update/update_session.h"

class CurlClient;
class wxBoxSizer;
class wxProgressDialog;
class wxCloseEvent;
class wxWizardEvent;
class wxButton;
class wxDataViewListCtrl;
class wxGauge;
class wxCollapsiblePane;
class wxGenericHyperlinkCtrl;
class wxStaticText;
class wxWindow;
class wxWizard;
class wxWizardPage;
class wxWizardPageSimple;

// The command event that starts the update run.
wxDECLARE_EVENT(EVT_RUN, wxCommandEvent);

class App : public wxApp {
public:
    // The last progress report of the flasher, copied whole under m_progress_mutex.
    using Progress = korvan::update::ProgressRecord;

    // `catalog_text` is the built-in catalog the program starts from; the
    // product passes CONFIG_JSON, the lab build its own.
    explicit App(std::string catalog_text = CONFIG_JSON);
    ~App() override;

    // Trusts a catalog signing key (name and PEM text) besides the built-in ones.
    void TrustCatalogKey(std::string name, std::string pem) {
        m_trusted_keys.emplace_back(std::move(name), std::move(pem));
    }
    // Every catalog document must be signed, whatever trust.json says.
    void RequireSignedCatalogs() { m_require_signed = true; }

    bool OnInit() override;
    // The process's exit code once OnInit has run the wizard: 0 after a
    // successful update or when no update ran, 1 after an update that did
    // not program every component or a start that failed.
    int ExitCode() const;
    bool OnExceptionInMainLoop() override;

    void ShowRuntimeError(const wxString& message);
    // Tells the user of the catalog documents refused since the last call,
    // with the reasons.
    void ReportRefusedDocuments();

    // The wizard pages of `pages`, built once per "id" and linked in list
    // order; the first page, or null for an empty list.
    wxWizardPage* UpdateWizardPages(const nlohmann::json& pages);

    // Whether the program may use the local network; false when the user quits.
    bool EnsureLocalNetworkAccess();

    // Makes every ticked file of m_device's install description available
    // and verified; returns how many are ready.
    int DownloadSelectedFiles();

    // Discovery and the connection checks (discovery_ui.cpp); the logic
    // itself is in discovery/discovery.h.
    bool RunDiscovery();
    nlohmann::json probe_for_devices(const nlohmann::json& method);
    bool connection_check(const nlohmann::json& connection, unsigned timeout_ms);
    // 0: all established, 1: Cancel, 2: Retry, 3: Ignore.
    int CheckRequiredConnections(const nlohmann::json& device, wxProgressDialog* progress);

    // The versions page (versions_page.cpp).
    void UpdateVersionsDialog();
    void OnVersionChangeClicked(wxCommandEvent& event);
    // The model override (model_override.cpp).
    void OnModelOverrideClicked(wxCommandEvent& event);
    // What happens between the pages (page_transitions.cpp).
    void OnWizardBeforePageChanged(wxWizardEvent& event);
    void OnWizardPageChanged(wxWizardEvent& event);
    // The update run, started by the queued EVT_RUN (update_run.cpp).
    void OnFlashAll(wxCommandEvent& event);
    // The flash thread's body: flashes `file` with m_flasher, then marks the
    // thread finished whether it returned or threw. The run uses the same
    // body on the same members (update/flash_slot.h).
    bool run_flash_thread(const std::string& file);
    // The flashers' progress receiver into m_progress; safe from any thread.
    void UpdateProgress(IFlasher::State state, int progress, int current, int total,
                        bool cancellable);
    // The wizard's Cancel: while a flasher is held it is asked to stop and the
    // wizard stays open.
    void OnCancel(wxWizardEvent& event);
    // The close box and Alt+F4: while a flasher works they never end the
    // wizard; where Cancel is offered they mean Cancel, elsewhere the user is
    // told why the window stays.
    void OnWizardClose(wxCloseEvent& event);

    // The download cache's folder and this run's log file (user_folders.h,
    // run_log.h).
    static std::string data_dir();
    static std::filesystem::path log_file_path();

protected:
    // The update session the wizard is a face of. The members below that
    // hold what it knows are its own state under the wizard's names.
    korvan::update::UpdateSession m_session;
    Repo& m_repo = m_session.state().repo;
    nlohmann::json& m_device = m_session.state().device;
    nlohmann::json& m_detected_device = m_session.state().detected;
    nlohmann::json& m_packages = m_session.state().packages;
    bool& m_model_overridden = m_session.state().model_overridden;
    std::unique_ptr<IFlasher>& m_flasher = m_session.state().flash.flasher;
    std::shared_ptr<CurlClient>& m_client = m_session.state().client;
    wxWizard* m_wizard = nullptr;
    std::map<std::string, wxWizardPageSimple*> m_pages;
    std::map<std::string, std::string>& m_variables = m_session.state().variables;
    wxStaticText* m_model_text = nullptr;
    wxButton* m_override_button = nullptr;
    wxButton* m_version_button = nullptr;
    wxStaticText* m_status_text = nullptr;
    std::string& m_selected_version = m_session.state().selected;
    wxStaticText* m_new_version_text = nullptr;
    wxStaticText* m_current_version_text = nullptr;
    wxDataViewListCtrl* m_component_list = nullptr;
    wxCollapsiblePane* m_details_pane = nullptr;
    // Under the component table: which digests prove each file.
    wxStaticText* m_digest_text = nullptr;
    std::uint64_t m_file_count = 0;
    wxGauge* m_gauge = nullptr;
    wxStaticText* m_step_text = nullptr;
    wxStaticText* m_detail_text = nullptr;
    wxStaticText* m_result_text = nullptr;
    wxBoxSizer* m_report_sizer = nullptr;
    wxGenericHyperlinkCtrl* m_log_link = nullptr;
    Progress& m_progress = m_session.state().flash.progress;
    std::mutex& m_progress_mutex = m_session.state().flash.mutex;
    std::condition_variable& m_progress_cv = m_session.state().flash.cv;
    bool& m_flash_finished = m_session.state().flash.finished;
    // What became of each selected component in the last run.
    korvan::update::RunOutcome m_outcome;
    bool m_startup_failed = false;
    std::optional<bool> m_run_succeeded;  // the last update run's verdict; none before a run
    wxStaticText* m_summary_text = nullptr;
    korvan::update::ReportTally m_tally;
    std::wstring m_update_warning;
    // The catalog signing keys trusted besides the built-in ones and those in
    // the administrator's folder (name and PEM text): the lab adds its own.
    std::vector<std::pair<std::string, std::string>> m_trusted_keys;
    // The administrator's folder with keys.d/ and trust.json.
    std::filesystem::path m_trust_config_dir;
    // Every catalog document must be signed, whatever trust.json says.
    bool m_require_signed = false;
    std::size_t m_refusals_shown = 0;
    // Opens a catalog page's link in the user's browser; true when started.
    std::function<bool(const std::string& url)> m_open_in_browser;

private:
    // The run's view of m_flasher and the progress members.
    korvan::update::FlashSlot flash_slot() { return m_session.state().flash.view(); }
    void BuildHtmlPage(wxWizardPageSimple* page, const nlohmann::json& entry);
    void BuildVersionsPage(wxWizardPageSimple* page, const nlohmann::json& entry);
    void BuildProgrammingPage(wxWizardPageSimple* page, const nlohmann::json& entry);
    // Loads `catalog` into m_repo on a worker; when that takes a while, a
    // window shows its progress and lets the user go on with the built-in
    // catalog alone.
    void LoadCatalog(const nlohmann::json& catalog);
    // Forgets the pages and their controls once the wizard is gone.
    void ForgetWizard();

    std::string m_catalog_text;
};

// The pulsing progress dialog, with Cancel, of discovery and of the
// connection checks.
std::unique_ptr<wxProgressDialog> make_search_progress(wxWindow* parent, const wxString& title);

// The program's window icons, 16 and 32 pixels.
wxIconBundle GetAppIcons();

// A toolkit-drawn hyperlink in plain blue (also once visited), underlined.
wxGenericHyperlinkCtrl* create_hyperlink(wxWindow* parent, const wxString& label,
                                         const std::string& url);

// `value`, or `fallback` when `value` is empty.
std::string value_or(const std::string& value, const std::string& fallback);
