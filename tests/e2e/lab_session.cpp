/*
 * Drives the program's real wizard from inside a test and records what a user would see.
 * run_lab_update opens the wizard through a dialog hook, presses its buttons, puts a recording
 * gauge in place of the page's own, then handles events until the run ends and copies the page's
 * state into a LabRun. The gauge and the message hook write to storage that outlives the wizard's
 * windows, so a test can examine the run after they are gone. A LabBench has to exist before its
 * catalog text is made, because that text names the port its Dante module listens on. The
 * remaining helpers build catalog variants and mirrors, click buttons, hold a UDP port and read
 * files back.
 */
#include "lab_session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "catalog_sign/signing.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/version_record.h"
#include "lab/program/lab_dante.h"
#include "support/hermetic.h"
#include "support/temp_dir.h"
#include "transfer/url.h"
#include "wx_test_env.h"

namespace korvan::test {

namespace {

// A button that is not found counts as disabled.
bool enabled(wxWindow* wizard, int id) {
    wxWindow* button = wizard->FindWindow(id);
    return button && button->IsEnabled();
}

// Answers message boxes, noting each and photographing the wizard behind the
// first one of the update run. Registered last, it sees them before any other hook.
class MessageRecorder : public wxModalDialogHook {
public:
    MessageRecorder(wxWizard* wizard, std::vector<ShownMessage>& messages,
                    std::function<int(const ShownMessage&)> answer)
        : m_wizard(wizard), m_messages(messages), m_answer(std::move(answer)) {
        Register();
    }
    ~MessageRecorder() override { Unregister(); }
    // From now on the first message box is photographed as `name`.
    void photograph_next(std::string name) {
        m_screenshot = std::move(name);
        // With one box already noted this is 1, so the next box makes the size 2 and matches the
        // test in Enter; a third box makes it 3 and is not photographed.
        m_first_of_run = m_messages.size();
    }

protected:
    // Returning wxID_NONE lets a dialog open as usual; any other value becomes the result of its
    // ShowModal without it being shown.
    int Enter(wxDialog* dialog) override {
        auto* box = wxDynamicCast(dialog, wxMessageDialog);
        if (!box)
            return wxID_NONE;
        m_messages.push_back({box->GetTitle().utf8_string(), box->GetMessage().utf8_string(),
                              enabled(m_wizard, wxID_BACKWARD), enabled(m_wizard, wxID_FORWARD)});
        if (!m_screenshot.empty() && m_messages.size() == m_first_of_run + 1)
            save_screenshot(m_wizard, m_screenshot, "e2e");
        // The answer gets a reference into the vector, which holds only until another message is
        // added.
        return m_answer ? m_answer(m_messages.back()) : wxID_OK;
    }
    void Exit(wxDialog*) override {}

private:
    wxWizard* m_wizard;
    std::vector<ShownMessage>& m_messages;
    std::function<int(const ShownMessage&)> m_answer;
    std::string m_screenshot;
    std::size_t m_first_of_run = 0;
};

}  // namespace

RecordingGauge::RecordingGauge(wxWindow* parent, wxStaticText* step, wxStaticTextBase* detail,
                               std::shared_ptr<GaugeRecording> recording)
    : wxGauge(parent, wxID_ANY, 1000, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL),
      m_step(step),
      m_detail(detail),
      m_recording(std::move(recording)) {}

// The labels are read at the moment the value is set, so a sample pairs the value with whatever
// text the page has put up by then. The callback runs last and inside this call: what it does,
// such as pressing Cancel, happens before the page continues.
void RecordingGauge::SetValue(int value) {
    wxGauge::SetValue(value);
    m_recording->samples.push_back(
        {m_step->GetLabel().utf8_string(), m_detail->GetLabel().utf8_string(), value});
    if (m_recording->on_value)
        m_recording->on_value(m_recording->samples.back());
}

LabBench::LabBench(korvan::lab::KorvanDeviceOptions options, bool with_dante, bool truthful,
                   bool dante_holds)
    : m_device(truthful ? korvan::lab::make_truthful_lab_device(
                              std::move(options),
                              [this] {
                                  // What the module wrote whole, else its factory version.
                                  const auto received =
                                      m_dante ? korvan::lab::file_version(m_dante->flashed_image())
                                              : std::nullopt;
                                  // The factory version stands in both when there is no module and
                                  // when its image yields no version. The lambda reads m_dante
                                  // through `this`; that member is declared before m_device, so it
                                  // is already a valid null pointer while the device is being
                                  // built.
                                  return received.value_or(korvan::lab::LAB_DANTE_FACTORY_VERSION);
                              })
                        : korvan::lab::make_lab_device(std::move(options))) {
    if (!with_dante) {
        // Exactly one of m_unanswered and m_dante is set once the constructor is done; ports()
        // relies on this when it dereferences one of them.
        m_unanswered.emplace();
        return;
    }
    ::lab::DanteModule::Settings settings;
    // The folder is the first member and so is destroyed last, after the module that works in it.
    settings.parent_dir = m_folder.path();
    settings.username = korvan::lab::LAB_DANTE_USERNAME;
    settings.password = korvan::lab::LAB_DANTE_PASSWORD;
    settings.hold_after_fetch = dante_holds;
    // As in the lab programs: under the time model the module takes a real
    // module's time for each netflash step.
    if (m_device.device->chip().time_model())
        settings.dot_delay_us = korvan::lab::LAB_DANTE_TIME_MODEL_DOT_US;
    m_dante = std::make_unique<::lab::DanteModule>(settings);
}

korvan::lab::LabPorts LabBench::ports() const {
    return {m_dante ? m_dante->port() : m_unanswered->port(), 0};
}

std::string LabBench::catalog_text() const {
    return korvan::lab::lab_catalog_text(ports());
}

std::string LabBench::signed_root_catalog_text() const {
    // The signed catalog is written to the bench's folder, so the bench must outlive any program
    // started from the returned text.
    return korvan::lab::write_signed_lab_catalog(m_folder.path(), ports());
}

std::string sequential_lab_catalog_text(const korvan::lab::LabPorts& ports) {
    std::string text = korvan::lab::lab_catalog_text(ports);
    // The trailing comma belongs to the match: removing the member without it would leave invalid
    // JSON.
    const std::string groups = R"("parallel": [["dante", "fpga", "stm32"]],)";
    EXPECT_NE(text.find(groups), std::string::npos) << "the lab model lost its parallel groups";
    replace_all(text, groups, "");
    return text;
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, since an empty string is
// found at every position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void write_lab_mirror(const std::filesystem::path& root, const std::string& files_url,
                      const korvan::lab::LabPorts& ports) {
    // Copies the files directly in the lab's folder, not those in subfolders. `root` must already
    // exist.
    std::filesystem::copy(korvan::lab::lab_files_dir(), root / "files");
    std::string text = korvan::lab::lab_catalog_text(ports);
    replace_all(text, path_to_file_url(korvan::lab::lab_files_dir()), files_url);
    // Written in binary mode, after the URLs are replaced, so that the file holds exactly the
    // bytes that are signed below.
    std::ofstream(root / "catalog.json", std::ios::binary) << text;
    // Plain http needs a signature: the mirror is signed with the lab's key.
    std::ofstream(root / "catalog.json.sig", std::ios::binary) << catalog_signing::sign(
        read_file(source_dir() / "lab/korvan_lab/keys/lab-catalog.key"), text);
}

void press(wxWindow* wizard, int id) {
    click(wxDynamicCast(wizard->FindWindow(id), wxButton));
}

// The assertions leave only this function: the test is marked failed, but the caller carries on.
// The event is processed before click returns, so the next statement already sees what the button
// did.
void click(wxButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->IsEnabled());
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

LabRun run_lab_update(LabApp& app, std::function<void(const GaugeSample&)> on_value,
                      const std::string& screenshot_prefix,
                      std::function<int(const ShownMessage&)> answer,
                      std::function<void(wxWizard*)> after_end,
                      std::function<bool(wxWizard*)> on_versions) {
    LabRun run;
    auto screenshot = [&](wxWindow* window, const std::string& page) {
        if (!screenshot_prefix.empty())
            save_screenshot(window, screenshot_prefix + "-" + page, "e2e");
    };
    wxTEST_DIALOG(
        app.OnInit(), ExpectDialog<wxWizard>([&](wxWizard* wizard) {
            // The hook stands in for the modal loop; the window shows as it would.
            wizard->Show();
            // Created inside the callback so that it registers after wxTEST_DIALOG's own hook and
            // is asked first; otherwise that hook would treat a message box as an unexpected
            // dialog.
            MessageRecorder recorder(wizard, run.messages, std::move(answer));
            screenshot(wizard, "1-greeting");
            press(wizard, wxID_FORWARD);  // discovery
            EXPECT_EQ(wizard->GetCurrentPage(), app.m_pages.at("versions"));
            screenshot(wizard, "2-versions");
            if (on_versions && !on_versions(wizard))
                return wxID_CANCEL;

            // The gauges the run will drive, in place of the page's own.
            ProgrammingPage& programming = app.programming();
            // The gauge's parent serves twice: as the new gauge's parent, and below to tell
            // whether the wizard reached the programming page.
            wxWindow* page = programming.m_gauge->GetParent();
            auto recording = std::make_shared<GaugeRecording>();
            recording->on_value = std::move(on_value);
            auto* gauge = new RecordingGauge(page, programming.m_step_text,
                                             programming.m_detail_text, recording);
            // The swap comes before Destroy because the sizer finds the slot by the old window;
            // `true` makes it search nested sizers too.
            page->GetSizer()->Replace(programming.m_gauge, gauge, true);
            programming.m_gauge->Destroy();
            programming.m_gauge = gauge;
            // Gauges the page creates later share the same recording, and their samples are told
            // apart by the step text.
            programming.m_gauge_factory = [recording](wxWindow* parent, wxStaticText* step,
                                                      wxStaticTextBase* detail) {
                return new RecordingGauge(parent, step, detail, recording);
            };

            if (!screenshot_prefix.empty())
                recorder.photograph_next(screenshot_prefix + "-message");
            press(wizard, wxID_FORWARD);  // downloads, then the run is queued
            // Counted after the press, so boxes answered on the way here, such as "Confirm
            // update", do not end the wait below. With two boxes already noted, only a third one
            // does.
            const std::size_t messages_before = run.messages.size();
            run.reached_programming = wizard->GetCurrentPage() == page;
            if (!run.reached_programming)
                return wxID_CANCEL;
            // The queued run starts from the event loop and returns at its ending.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            // Every ending enables Next again, in whatever language it is told.
            while (!enabled(wizard, wxID_FORWARD) &&
                   app.programming().m_step_text->GetLabel().find("Update successful") ==
                       wxString::npos &&
                   app.programming().m_step_text->GetLabel().find("Update cancelled") ==
                       wxString::npos &&
                   app.programming().m_step_text->GetLabel().find("Update failed") ==
                       wxString::npos &&
                   run.messages.size() == messages_before &&
                   std::chrono::steady_clock::now() < deadline) {
                // Queued events, the update run among them, are handled inside this call, so the
                // deadline is checked only once it returns.
                wxYield();
                wxMilliSleep(20);
            }
            screenshot(wizard, "3-programming-end");
            run.step = app.programming().m_step_text->GetLabel().utf8_string();
            run.detail = app.programming().m_detail_text->GetLabel().utf8_string();
            run.gauge = app.programming().m_gauge->GetValue();
            run.back_enabled = enabled(wizard, wxID_BACKWARD);
            run.next_enabled = enabled(wizard, wxID_FORWARD);
            run.report_row_shown = app.programming().m_report_sizer->AreAnyItemsShown();
            run.log_link_url = app.programming().m_log_link->GetURL().utf8_string();
            // Copied before after_end acts, so values set by anything it starts are not included;
            // run.messages, filled by reference, can still grow.
            run.samples = recording->samples;
            if (app.programming().m_summary_text->IsShown())
                run.summary = app.programming().m_summary_text->GetLabel().utf8_string();
            run.result = app.programming().m_result_text->GetLabel().utf8_string();
            run.wizard_shown = wizard->IsShown();
            run.tally = app.programming().Tally();
            if (after_end)
                after_end(wizard);
            return wxID_CANCEL;
        }));
    // Buffered lines must reach the file before a test calls read_log.
    spdlog::default_logger()->flush();
    // The lab's chip behaves as FTDI documents it: every lab update keeps the
    // FPGA's fast transport.
    EXPECT_EQ(run.result.find("fast transfer failed"), std::string::npos)
        << "the FPGA's fast transport fell back: " << run.result;
    return run;
}

LabRun run_lab_update_pulling_during_fpga_programming(LabApp& app, std::function<void()> pull,
                                                      const std::string& screenshot_prefix,
                                                      std::function<void(wxWizard*)> after_end) {
    bool pulled = false;
    return run_lab_update(
        app,
        [&](const GaugeSample& sample) {
            if (!pulled && sample.step == "Updating: FPGA" &&
                sample.detail.rfind("Programming...", 0) == 0) {
                // Set before the call, so a gauge update arriving during pull() cannot trigger it
                // again.
                pulled = true;
                pull();
            }
        },
        screenshot_prefix, {}, std::move(after_end));
}

HeldUdpPort::HeldUdpPort() : m_fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof address;
    // The port was left at zero, so the system picks a free one, and getsockname writes the choice
    // back into `address`. A negative descriptor ends the chain before bind.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // The destructor does not run when the constructor throws, so the socket is closed here.
        if (m_fd >= 0)
            ::close(m_fd);
        throw std::runtime_error("cannot hold a UDP port");
    }
    // The port is stored in network byte order: bytes C3 50 become 50000.
    m_port = ntohs(address.sin_port);
}

HeldUdpPort::~HeldUdpPort() {
    ::close(m_fd);
}

std::string unwrapped(std::string text) {
    // One space replaces each line break, so "could not be\nidentified" reads "could not be
    // identified".
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

std::string read_log() {
    return read_file(App::log_file_path());
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    const std::string bytes = read_file(path);
    // Each char is converted to its unsigned value, so a byte FF becomes 255 even where char is
    // signed.
    return {bytes.begin(), bytes.end()};
}

}  // namespace korvan::test
