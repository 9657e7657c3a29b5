#pragma once
// The application object: start-up, the wizard and its pages, the moves
// between the pages, and the reporting of runtime errors. What the update
// does is the update session's; the versions and the programming page hold
// their own controls and talk to it.
#include <wx/app.h>
#include <wx/event.h>
#include <wx/iconbndl.h>
#include <wx/string.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/config_json.h"
#include "update/device_checks.h"
#include "update/update_session.h"

class ProgrammingPage;
class VersionsPage;
class wxProgressDialog;
class wxCloseEvent;
class wxWizardEvent;
class wxGenericHyperlinkCtrl;
class wxWindow;
class wxWizard;
class wxWizardPage;
class wxWizardPageSimple;

// The command event that starts the update run.
wxDECLARE_EVENT(EVT_RUN, wxCommandEvent);

class App : public wxApp {
public:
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
    // Signed catalog documents signed longer ago are warned of.
    void SetCatalogMaxAge(int days) { m_catalog_max_age_days = days; }

    bool OnInit() override;
    // The process's exit code once OnInit has run the wizard: 0 after a
    // successful update or when no update ran, 1 after an update that did
    // not program every component, a start that failed or a quit because
    // the catalog could not be loaded.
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

    // Makes every selected file of the chosen package available and
    // verified; returns how many are ready.
    int DownloadSelectedFiles();

    // Discovery (discovery_ui.cpp): the devices the session finds, one per
    // model, the user's choice among them and the checks of its connections.
    bool RunDiscovery();

    // What happens between the pages (page_transitions.cpp).
    void OnWizardBeforePageChanged(wxWizardEvent& event);
    void OnWizardPageChanged(wxWizardEvent& event);
    // The update run on the programming page, started by the queued EVT_RUN
    // (update_run.cpp).
    void OnFlashAll(wxCommandEvent& event);
    // The wizard's Cancel: while a flasher is held it is asked to stop and the
    // wizard stays open; during a search the search ends, then the wizard
    // closes.
    void OnCancel(wxWizardEvent& event);
    // The close box and Alt+F4: while a flasher works they never end the
    // wizard; where Cancel is offered they mean Cancel, elsewhere the user is
    // told why the window stays. During a search the wizard closes once the
    // search has ended.
    void OnWizardClose(wxCloseEvent& event);
    // SIGINT, SIGTERM or SIGHUP, handed over by the signal thread through the
    // event loop: during the run it is the Cancel button (a step that cannot
    // stop finishes first) and the wizard closes once the run has ended;
    // during a search or a download that work stops and the wizard closes
    // after it; elsewhere the wizard closes as its Cancel does. A second
    // signal changes nothing.
    void OnSignal();
    void CloseAfterSignal();

    // The download cache's folder and this run's log file (user_folders.h,
    // run_log.h).
    static std::string data_dir();
    static std::filesystem::path log_file_path();

    korvan::update::UpdateSession& session() { return m_session; }
    // The wizard's versions and programming page; null before they are built.
    VersionsPage* versions_page() const { return m_versions_page; }
    ProgrammingPage* programming_page() const { return m_programming_page; }

protected:
    // The update session the wizard is a face of.
    korvan::update::UpdateSession m_session;
    wxWizard* m_wizard = nullptr;
    std::map<std::string, wxWizardPageSimple*> m_pages;
    // The pages of kind "versions" and "programming" (the last one built of each).
    VersionsPage* m_versions_page = nullptr;
    ProgrammingPage* m_programming_page = nullptr;
    // The number of files the download made ready for the run.
    std::uint64_t m_file_count = 0;
    bool m_startup_failed = false;
    // A search for devices runs (RunDiscovery); a second one is not started.
    bool m_searching = false;
    // The user closed the wizard during a search; it closes once the search
    // has ended.
    bool m_close_requested = false;
    // A signal asked the wizard to close (OnSignal); the run or the download
    // under way ends first.
    bool m_signalled = false;
    bool m_running = false;               // the update run is under way (OnFlashAll)
    bool m_downloading = false;           // the files of the run are being prepared
    bool m_catalog_quit = false;          // the user quit because the catalog could not be loaded
    std::optional<bool> m_run_succeeded;  // the last update run's verdict; none before a run
    // The catalog signing keys trusted besides the built-in ones and those in
    // the administrator's folder (name and PEM text): the lab adds its own.
    std::vector<std::pair<std::string, std::string>> m_trusted_keys;
    // The administrator's folder with keys.d/ and trust.json.
    std::filesystem::path m_trust_config_dir;
    // Every catalog document must be signed, whatever trust.json says.
    bool m_require_signed = false;
    int m_catalog_max_age_days = 7;
    std::size_t m_refusals_shown = 0;
    // Opens a catalog page's link in the user's browser; true when started.
    std::function<bool(const std::string& url)> m_open_in_browser;

private:
    void BuildHtmlPage(wxWizardPageSimple* page, const nlohmann::json& entry);
    // Loads the catalog; when documents were left out, tells the user which
    // and why and lets them retry, work offline with what loaded (when a
    // device model is left) or quit. False when the user quit.
    bool LoadCatalog();
    // One load through the session on a worker; when that takes a while, a
    // window shows its progress and lets the user go on with the built-in
    // catalog alone.
    // `stopped` says whether the user stopped the load in its window.
    korvan::update::CatalogReport LoadCatalogOnce(bool* stopped = nullptr);
    // Opens the update journal in the state folder and logs the updates it
    // found cut off.
    void OpenJournal();
    // Forgets the pages and their controls once the wizard is gone.
    void ForgetWizard();
};

std::unique_ptr<wxProgressDialog> make_search_progress(wxWindow* parent, const wxString& title);

// The wizard's answers to the session's questions while it checks a
// device's connections: Retry/Ignore/Cancel dialogs over `progress` (or
// `parent` without one), each check on a worker while `progress` pulses.
// A check ends early (as a Cancel in the dialog would) once `stopped` says so.
korvan::update::Questions connection_questions(wxWindow* parent, wxProgressDialog* progress,
                                               std::function<bool()> stopped = {});

// The program's window icons, 16 and 32 pixels.
wxIconBundle GetAppIcons();

// A toolkit-drawn hyperlink in plain blue (also once visited), underlined.
wxGenericHyperlinkCtrl* create_hyperlink(wxWindow* parent, const wxString& label,
                                         const std::string& url);

// `value`, or `fallback` when `value` is empty.
std::string value_or(const std::string& value, const std::string& fallback);
