#pragma once
// One session in the device lab for end-to-end tests: the complete lab device
// plugged in, the lab's Dante module running, and the program walked through
// its real wizard from the greeting to the end of an update run, while the
// test watches every gauge value and every message box of the run.
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lab/dante/dante_module.h"
#include "lab/dante/unanswered_port.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/lab_device.h"
#include "support/temp_dir.h"
#include "test_app.h"
#include "wizard/programming_page.h"
#include "wizard/versions_page.h"

namespace korvan::test {

// How the programming page's first line ends a run, and the lab package's
// components as the page names them.
inline const char* const kSuccess = "\u2705\uFE0F Update successful.";
inline const char* const kFailed = "\u274C\uFE0F Update failed.";
inline const char* const kCancelled = "\u26A0\uFE0F Update cancelled.";
inline const std::vector<std::string> kComponents = {"Dante module", "FPGA", "Controller (STM32)"};

class LabApp : public TestApp {
public:
    // Trusts the lab's catalog key, as the lab build does.
    explicit LabApp(std::string catalog_text) : TestApp(std::move(catalog_text)) {
        m_trusted_keys.emplace_back("lab", korvan::lab::lab_catalog_public_key());
    }
    using App::m_require_signed;
    VersionsPage& versions() { return *versions_page(); }
    ProgrammingPage& programming() { return *programming_page(); }
};

// What the gauge showed at one value: the step and detail lines beside it.
struct GaugeSample {
    std::string step;
    std::string detail;
    int value = 0;
};

// Every value the update run sets on the programming page's gauges, with the
// step and detail lines beside each.
struct GaugeRecording {
    std::vector<GaugeSample> samples;
    // Called on the interface thread after each value, as a user would act
    // between two updates of the page.
    std::function<void(const GaugeSample&)> on_value;
};

// A gauge of the programming page, recording every value the update run sets.
class RecordingGauge : public wxGauge {
public:
    RecordingGauge(wxWindow* parent, wxStaticText* step, wxStaticTextBase* detail,
                   std::shared_ptr<GaugeRecording> recording);
    void SetValue(int value) override;

private:
    wxStaticText* m_step;
    wxStaticTextBase* m_detail;
    std::shared_ptr<GaugeRecording> m_recording;
};

// A message box the run showed, and how the wizard looked behind it.
struct ShownMessage {
    std::string title;
    std::string message;
    bool back_enabled = false;
    bool next_enabled = false;
};

// How an update run through the wizard ended.
struct LabRun {
    std::string step;
    std::string detail;
    int gauge = -1;
    bool back_enabled = false;
    bool next_enabled = false;
    bool report_row_shown = false;
    std::string log_link_url;  // where the report row's link points
    std::vector<GaugeSample> samples;
    std::vector<ShownMessage> messages;
    bool reached_programming = false;
    std::string summary;        // what the ending says of each component
    std::string result;         // the note under the gauge, with any flasher's warnings
    bool wizard_shown = false;  // the wizard still open at the ending
    // The flashers' reports, made and shown (the page goes with the wizard).
    korvan::update::ReportTally tally;
};

// The plugged-in lab device and the running Dante module for one test.
class LabBench {
public:
    // Throws std::runtime_error when the Dante module cannot run here.
    // `truthful`: the device identifies from what its flash holds, starting
    // with the factory images (make_truthful_lab_device), as an update's
    // read-back needs; else it gives the lab catalog's fixed record. `dante_holds`: the
    // module holds after each fetch until released (DanteModule::Settings).
    explicit LabBench(korvan::lab::KorvanDeviceOptions options = {}, bool with_dante = true,
                      bool truthful = true, bool dante_holds = false);
    ::lab::DanteModule& dante() { return *m_dante; }
    korvan::lab::LabDevice& device() { return m_device; }
    // The ports the bench's lab catalog names: its module's (without one, a
    // port that nobody answers on) and the TFTP port the system gives.
    korvan::lab::LabPorts ports() const;
    // The lab catalog naming ports().
    std::string catalog_text() const;
    // As KorvanUpdaterLab starts: a built-in catalog that only includes the
    // lab catalog naming ports(), signed with the lab's key.
    std::string signed_root_catalog_text() const;

private:
    korvan::test::TempDir m_folder{"korvan-lab-bench"};
    std::optional<::lab::UnansweredPort> m_unanswered;
    // The module outlives the device, whose identification may ask it.
    std::unique_ptr<::lab::DanteModule> m_dante;
    korvan::lab::LabDevice m_device;
};

// In a test body: skips without a private network or a display, else plugs
// in the lab device and starts the Dante module as `bench` (skipping where the
// module cannot run). Further arguments go to LabBench's constructor.
#define KORVAN_START_BENCH(bench, ...)                                          \
    KORVAN_REQUIRE_NETNS();                                                     \
    KORVAN_REQUIRE_TOOLKIT();                                                   \
    std::unique_ptr<LabBench> bench;                                            \
    try {                                                                       \
        bench = std::make_unique<LabBench>(__VA_ARGS__);                        \
    } catch (const std::exception& e) {                                         \
        GTEST_SKIP() << "the lab's Dante module cannot run here: " << e.what(); \
    }

// Starts `app`, walks greeting -> versions -> programming and waits for the
// run's ending. `on_value` watches the gauge; screenshots of each page go to
// artifact_dir("e2e") with `screenshot_prefix` when it is set. Every message
// box on the way is noted and answered by `answer` (OK when unset).
// `after_end` acts on the wizard once the ending is recorded, as a user would.
// `on_versions` acts on the versions page discovery leads to, as a user
// would; the update goes on only when it returns true.
LabRun run_lab_update(LabApp& app, std::function<void(const GaugeSample&)> on_value = {},
                      const std::string& screenshot_prefix = {},
                      std::function<int(const ShownMessage&)> answer = {},
                      std::function<void(wxWizard*)> after_end = {},
                      std::function<bool(wxWizard*)> on_versions = {});

// The lab catalog without its model's "parallel" groups: the components are
// programmed one after the other, as in a catalog that allows nothing else.
std::string sequential_lab_catalog_text(const korvan::lab::LabPorts& ports);

// Every `from` in `text` becomes `to`.
void replace_all(std::string& text, const std::string& from, const std::string& to);

// Writes a mirror of the lab catalog into `root`: catalog.json, naming its
// firmware files by `files_url` (the URL under which root/files is reached),
// and a copy of the files in root/files; its Dante connection names `ports`.
void write_lab_mirror(const std::filesystem::path& root, const std::string& files_url,
                      const korvan::lab::LabPorts& ports);

// An update run in which `pull` (pulling the chip out) is called once, when
// the FPGA's programming has started.
LabRun run_lab_update_pulling_during_fpga_programming(
    LabApp& app, std::function<void()> pull, const std::string& screenshot_prefix,
    std::function<void(wxWizard*)> after_end = {});

// Presses a wizard button as the user does.
void press(wxWindow* wizard, int id);
void click(wxButton* button);

// A UDP port on every address held while the object lives, as another TFTP
// server would hold it. Throws std::runtime_error when none can be held.
class HeldUdpPort {
public:
    HeldUdpPort();
    ~HeldUdpPort();
    HeldUdpPort(const HeldUdpPort&) = delete;
    HeldUdpPort& operator=(const HeldUdpPort&) = delete;
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
};

// `text` as one line: a line of the page wraps within it.
std::string unwrapped(std::string text);

// The whole log file of the program run in this test's temporary folder.
std::string read_log();

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

}  // namespace korvan::test
