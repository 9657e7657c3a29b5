#include "wizard/gui.h"

#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/document_trust.h"
#include "catalog/json_utils.h"
#include "catalog/text_in_language.h"
#include "ftdi/backend_reports.h"
#include "host/run_log.h"
#include "host/user_folders.h"
#include "transfer/curl_client.h"
#include "transfer/url.h"
#include "update/catalog_load_job.h"
#include "update/catalog_trust_setup.h"
#include "update/session_setup.h"
#include "wizard/catalog_problem_dialog.h"
#include "wizard/startup_progress.h"
#include "wizard/version.h"
#include "wizard/wx_text.h"

using korvan::app::from_wx;
using korvan::app::to_wx;

namespace {

// The log file's URL for the links that offer it; empty when the folder is
// unusable, so that reporting one error never raises another.
std::string log_file_url() {
    try {
        return path_to_file_url(App::log_file_path());
    } catch (const std::exception& e) {
        return {};
    }
}

// The widest an error text runs before it wraps, in pixels.
constexpr int kErrorTextWidth = 560;

// Start-up's window appears when the catalog takes longer than this.
constexpr std::chrono::milliseconds kStartupWindowDelay(200);

}  // namespace

wxDEFINE_EVENT(EVT_RUN, wxCommandEvent);

App::App(std::string catalog_text)
    // The wizard picks the cache folder when it downloads.
    : m_session(std::move(catalog_text), {}),
      m_trust_config_dir(catalog_trust::kSystemConfigDir),
      m_open_in_browser([](const std::string& url) { return wxLaunchDefaultBrowser(to_wx(url)); }) {
}

App::~App() = default;

std::string App::data_dir() {
    return korvan::host::ensure_user_folder(korvan::host::UserFolder::cache).string();
}

std::filesystem::path App::log_file_path() {
    return korvan::host::run_log_path();
}

bool App::OnInit() {
    // Nothing here is guarded: without a log file the program does not start.
    korvan::host::start_run_log();
    SPDLOG_INFO("{}", korvan::host::run_log_heading("KorvanUpdater", KORVAN_VERSION));
    std::vector<std::string> args;
    const wxArrayString& given = argv.GetArguments();
    for (std::size_t i = 1; i < given.size(); ++i)
        args.push_back(from_wx(given[i]));
    SPDLOG_INFO("options: {}", korvan::host::loggable_command_line(args));
    SPDLOG_INFO("KorvanUpdater starting; log file {}", log_file_path().string());
    // Why a chip cannot be used (no permission, busy, ...) is known only below
    // the FTDI access layer; the backend's own reports join the log.
    korvan::ftdi::forward_backend_reports([](const char* line) { SPDLOG_WARN("{}", line); });
    OpenJournal();

    try {
        if (!EnsureLocalNetworkAccess()) {
            SPDLOG_INFO("local network access refused; quitting");
            return false;
        }

        wxBeginBusyCursor();
        if (!LoadCatalog()) {
            wxEndBusyCursor();
            SPDLOG_INFO("the user quit: the catalog could not be loaded");
            m_catalog_quit = true;
            spdlog::default_logger()->flush();
            return false;
        }
        const nlohmann::json& loaded = m_session.repo()();
        SPDLOG_INFO("catalog loaded: {}", loaded.contains("devices")
                                              ? "with device models"
                                              : "built-in catalog only, no device models");

        const nlohmann::json none;
        auto member = [&](const char* key) -> const nlohmann::json& {
            return loaded.is_object() && loaded.contains(key) ? loaded[key] : none;
        };
        m_wizard = new wxWizard(nullptr, wxID_ANY,
                                to_wx(json_utils::to<std::string>(
                                    korvan::catalog::text_in_user_language(member("toolname")))));
        m_wizard->SetIcons(GetAppIcons());
        m_wizard->Bind(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, &App::OnWizardBeforePageChanged, this);
        m_wizard->Bind(wxEVT_WIZARD_PAGE_CHANGED, &App::OnWizardPageChanged, this);
        Bind(EVT_RUN, &App::OnFlashAll, this);
        m_wizard->Bind(wxEVT_WIZARD_CANCEL, &App::OnCancel, this);
        m_wizard->Bind(wxEVT_CLOSE_WINDOW, &App::OnWizardClose, this);
        wxEndBusyCursor();

        wxWizardPage* first = UpdateWizardPages(member("pages"));
        if (first) {
            if (!first->GetContainingSizer())
                m_wizard->GetPageAreaSizer()->Add(first);
            SPDLOG_INFO("running the wizard");
            // The user may open the log from the wizard; let it hold the start.
            spdlog::default_logger()->flush();
            m_wizard->RunWizard(first);
            SPDLOG_INFO("wizard closed");
        } else {
            // Nothing to show: a wizard without pages cannot run.
            SPDLOG_ERROR("the catalog lists no wizard pages; quitting");
        }
        m_wizard->Destroy();
        ForgetWizard();
    } catch (const std::exception& e) {
        if (wxIsBusy())
            wxEndBusyCursor();
        SPDLOG_ERROR("start-up failed: {}", e.what());
        m_startup_failed = true;
        ShowRuntimeError(to_wx(e.what()));
        if (m_wizard) {
            m_wizard->Destroy();
            ForgetWizard();
        }
    }
    spdlog::default_logger()->flush();
    return false;
}

int App::ExitCode() const {
    if (m_startup_failed || m_catalog_quit)
        return 1;
    return m_run_succeeded.value_or(true) ? 0 : 1;
}

void App::OpenJournal() {
    // A journal that cannot be used is said on standard error and in the
    // log, once; the wizard works on without it.
    auto say = [](const std::string& why) { std::cerr << why << std::endl; };
    try {
        // The same set-up as the command line's: the document trust (made
        // again at every catalog load), the journal and the one TFTP server.
        korvan::update::SessionSetup setup;
        setup.trusted_keys = m_trusted_keys;
        setup.trust_config_dir = m_trust_config_dir;
        setup.require_signed = m_require_signed;
        setup.freshness.sequence_file = korvan::update::catalog_sequence_file();
        setup.freshness.max_age = std::chrono::hours(24) * m_catalog_max_age_days;
        setup.log_file = log_file_path().string();
        setup.journal_problem = say;
        korvan::update::set_up_session(m_session, setup);
    } catch (const std::exception& e) {
        const std::string why = std::string("the update journal cannot be used: ") + e.what();
        SPDLOG_WARN("{}", why);
        say(why);
        return;
    }
    // The versions page of each device shows its own.
    for (const auto& attempt : m_session.journal().interrupted())
        SPDLOG_WARN("interrupted update found in the journal: {}",
                    korvan::update::interrupted_text(attempt));
}

bool App::LoadCatalog() {
    for (;;) {
        bool stopped = false;
        const korvan::update::CatalogReport report = LoadCatalogOnce(&stopped);
        // The report names the documents refused so far; later refusals
        // (a model's own documents) are told when they happen.
        if (const auto* trust = m_session.repo().trust())
            m_refusals_shown = trust->refusals().size();
        if (!report.warnings.empty()) {
            // Taken, but the user should know that it may be out of date.
            wxString text;
            for (const auto& warning : report.warnings)
                text += to_wx(warning) + "\n\n";
            wxEndBusyCursor();
            wxMessageBox(text.Trim(), _("Catalog may be out of date"), wxOK | wxICON_WARNING);
            wxBeginBusyCursor();
        }
        // A load the user stopped with no model to work with offline is no
        // catalog to go on with: the user is told, as of a failed one.
        if (report.complete() && (!stopped || report.models_left()))
            return true;
        wxEndBusyCursor();
        CatalogProblemDialog dialog(report, log_file_url());
        const int answer = dialog.ShowModal();
        wxBeginBusyCursor();
        if (answer == CatalogProblemDialog::ID_RETRY) {
            SPDLOG_INFO("the user asked to load the catalog again");
            continue;
        }
        if (answer == CatalogProblemDialog::ID_WORK_OFFLINE && report.models_left() &&
            report.usable()) {
            SPDLOG_INFO("the user chose to work offline with the device models that loaded");
            return true;
        }
        return false;
    }
}

korvan::update::CatalogReport App::LoadCatalogOnce(bool* stopped) {
    catalog_trust::Freshness freshness;
    freshness.sequence_file = korvan::update::catalog_sequence_file();
    freshness.max_age = std::chrono::hours(24) * m_catalog_max_age_days;
    m_session.set_document_trust(korvan::update::make_catalog_trust(
        m_trusted_keys, m_trust_config_dir, m_require_signed,
        [](const std::string& line) { SPDLOG_INFO("{}", line); }, std::move(freshness)));
    {
        const auto job = m_session.start_catalog_load();
        // A quick load shows nothing; a slow one shows where it stands at once.
        if (!job->wait_for(kStartupWindowDelay)) {
            wxEndBusyCursor();
            StartupProgressDialog progress(*job, m_session.offline_models());
            if (progress.ShowModal() == StartupProgressDialog::ID_WORK_OFFLINE) {
                SPDLOG_INFO("the user stopped loading the catalog");
                job->stop();
            }
            wxBeginBusyCursor();
        }
        try {
            return job->result();
        } catch (const TransferCancelled&) {
            // The user stopped it while it loaded.
            if (stopped)
                *stopped = true;
        }
    }
    return m_session.load_catalog_offline();
}

void App::ForgetWizard() {
    m_wizard = nullptr;
    m_pages.clear();
    m_versions_page = nullptr;
    m_programming_page = nullptr;
}

bool App::OnExceptionInMainLoop() {
    try {
        throw;
    } catch (const std::exception& e) {
        SPDLOG_ERROR("error in an event handler: {}", e.what());
        ShowRuntimeError(to_wx(e.what()));
    } catch (...) {
        SPDLOG_ERROR("unknown error in an event handler");
        ShowRuntimeError(wxTRANSLATE("An unknown error occurred."));
    }
    return true;
}

void App::ReportRefusedDocuments() {
    const catalog_trust::DocumentTrust* trust = m_session.repo().trust();
    if (!trust || trust->refusals().size() <= m_refusals_shown)
        return;
    // The documents and reasons as the catalog library gives them; the log
    // keeps the English heading.
    std::string documents;
    for (std::size_t i = m_refusals_shown; i < trust->refusals().size(); ++i)
        documents += "\n" + trust->refusals()[i].url + "\n" + trust->refusals()[i].reason + "\n";
    m_refusals_shown = trust->refusals().size();
    const char* const heading = wxTRANSLATE("These catalog documents were refused and left out:");
    SPDLOG_WARN("telling the user: {}\n{}", heading, documents);
    wxMessageBox(wxGetTranslation(heading) + "\n" + to_wx(documents), _("Catalog document refused"),
                 wxOK | wxICON_WARNING, m_wizard);
}

void App::ShowRuntimeError(const wxString& message) {
    SPDLOG_ERROR("runtime error shown: {}", from_wx(message));
    spdlog::default_logger()->flush();  // the user is about to be asked for the file

    wxDialog dialog(m_wizard, wxID_ANY, _("Runtime error"));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(&dialog, wxID_ANY,
                                _("A problem occurred while running the updater.\nPlease send "
                                  "us the log file below for diagnostics.")),
               0, wxALL, 15);
    // The message is logged as given (in English) and shown translated where
    // the translation knows it.
    auto* text =
        new wxStaticText(&dialog, wxID_ANY, wxControl::EscapeMnemonics(wxGetTranslation(message)));
    // A long message breaks into lines rather than into a dialog wider than the screen.
    text->Wrap(kErrorTextWidth);
    sizer->Add(text, 0, wxALL, 15);
    sizer->Add(create_hyperlink(&dialog, _("Open log file"), log_file_url()), 0,
               wxLEFT | wxRIGHT | wxBOTTOM, 15);
    auto* buttons = new wxStdDialogButtonSizer();
    buttons->AddButton(new wxButton(&dialog, wxID_OK));
    buttons->Realize();
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);
    dialog.SetSizerAndFit(sizer);

    wxSize size = dialog.GetSize();
    if (size.GetWidth() < 380) {
        size.SetWidth(380);
        dialog.SetSize(size);
    }
    dialog.SetMinSize(size);
    dialog.Centre(wxBOTH);
    dialog.ShowModal();
}
