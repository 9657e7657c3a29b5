// Whole updates through the real wizard on the complete device lab: the
// greeting, discovery, the versions page, the downloads and the update run,
// ending with every image in the lab device that should hold it - or with the
// ending a cancel or a failure calls for.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/eventfilter.h>
#include <wx/hyperlink.h>
#include <wx/progdlg.h>
#include <wx/stattext.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_sign/signing.h"
#include "flash/spi/bit_reverse.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/version_record.h"
#include "lab_session.h"
#include "support/hermetic.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "transfer/md5.h"
#include "transfer/sha256.h"
#include "transfer/url.h"
#include "wizard/catalog_problem_dialog.h"
#include "wizard/versions_page.h"
#include "wx_test_env.h"

using namespace korvan::test;
namespace lab_ns = korvan::lab;

namespace {

const char* const kDoNotDisconnect =
    "\u26A0\uFE0F Do not disconnect or power off the device until the update is complete.";

std::vector<std::uint8_t> fpga_as_written(const std::string& file) {
    auto image = read_bytes(lab_ns::lab_files_dir() / file);
    for (auto& byte : image)
        byte = spi_flash::reverse_bits(byte);
    return image;
}

std::vector<std::uint8_t> stm32_flash(LabBench& bench, std::size_t size) {
    auto& stm32 = *bench.device().stm32;
    return stm32.memory(stm32.flash_start(), size);
}

// The samples of one component's run, from its reset to 0 on.
std::vector<int> values_of(const LabRun& run, const std::string& component) {
    std::vector<int> values;
    for (const auto& sample : run.samples)
        if (sample.step == "Updating: " + component || sample.step.rfind(component + ": ", 0) == 0)
            values.push_back(sample.value);
    return values;
}

// The lab catalog with its files served over HTTP from a copy under `root`;
// the program's built-in catalog only includes it from there. Plain http
// needs a signature: the catalog is signed with the lab's key.
// `files_at` is where the catalog's file URLs point ("/slow/files" for the
// server's throttled copy).
std::string served_catalog(const std::filesystem::path& root, const HttpServer& server,
                           const korvan::lab::LabPorts& ports,
                           const std::string& files_at = "/files") {
    write_lab_mirror(root, server.url(files_at), ports);
    return R"({"#include": [")" + server.url("/catalog.json") + R"("]})";
}

// The texts of the dialog's lines named `name`, unwrapped.
std::vector<std::string> texts_named(wxWindow* dialog, const wxString& name) {
    std::vector<std::string> texts;
    for (wxWindow* child : dialog->GetChildren())
        if (auto* text = dynamic_cast<wxStaticText*>(child); text && text->GetName() == name) {
            wxString label = wxControl::RemoveMnemonics(text->GetLabel());
            label.Replace("\n", " ");
            texts.push_back(label.utf8_string());
        }
    return texts;
}

// Whether one line of `log` holds every part.
bool log_has_line(const std::string& log, const std::vector<std::string>& parts) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
                return line.find(part) != std::string::npos;
            }))
            return true;
    return false;
}

std::vector<std::string> file_requests(const HttpServer& server) {
    std::vector<std::string> requests;
    for (const auto& line : server.requests())
        if (line.find("/files/") != std::string::npos)
            requests.push_back(line);
    return requests;
}

}  // namespace

TEST(LabUpdate, WholeUpdateFromGreetingToSuccess) {
    KORVAN_START_BENCH(bench);
    PrivateTemp temp;
    // As KorvanUpdaterLab starts: the signed lab catalog, here with
    // signatures required so that nothing unsigned could stand in for it.
    LabApp app(bench->signed_root_catalog_text());
    app.m_require_signed = true;
    AppInstanceGuard guard(&app);
    const LabRun run = run_lab_update(app, {}, "whole-update");

    EXPECT_EQ(run.step, kSuccess);
    EXPECT_EQ(run.detail, "Firmware was updated from 1.0.0 to 1.1.0 (latest).");
    EXPECT_TRUE(run.messages.empty());
    EXPECT_EQ(run.gauge, 1000);
    EXPECT_FALSE(run.back_enabled);
    EXPECT_TRUE(run.next_enabled);
    EXPECT_EQ(app.ExitCode(), 0);
    for (const auto& component : kComponents) {
        SCOPED_TRACE(component);
        // At least its start and its end: a component that reports fast is
        // redrawn no more than ten times a second.
        const auto values = values_of(run, component);
        ASSERT_GE(values.size(), 2u);
        EXPECT_EQ(values.front(), 0);
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        EXPECT_EQ(values.back(), 1000);
    }

    const auto fpga = fpga_as_written("fpga-1.1.0.bin");
    EXPECT_EQ(bench->device().spi_flash->read(0, fpga.size()), fpga);
    const auto stm32 = read_bytes(lab_ns::lab_files_dir() / "stm32-1.1.0.bin");
    EXPECT_EQ(stm32_flash(*bench, stm32.size()), stm32);
    EXPECT_EQ(read_bytes(bench->dante().received_image()),
              read_bytes(lab_ns::lab_files_dir() / "dante-4.3.0.dnt"));

    // The log tells the whole story, step by step and in order; it is kept
    // beside the screenshots.
    const std::string log = read_log();
    std::ofstream(artifact_dir("e2e") / "whole-update.log") << log;
    std::vector<std::string> steps = {"every catalog document must be signed",
                                      "signature verified with key lab",
                                      "catalog loaded",
                                      "model \"Korvan Lab KL-1\", installed ",
                                      "matching firmware package(s)",
                                      "and md5 ",
                                      "file(s) ready"};
    steps.push_back("updating Dante module, FPGA, Controller (STM32) at the same time");
    // Unless the model's connection asks for the compatible one.
    EXPECT_TRUE(log_has_line(log, {"FPGA flash on interface B: fast transfer"})) << log;
    std::size_t at = 0;
    auto in_order = [&](const std::vector<std::string>& list, std::size_t from) {
        std::size_t last = from;
        for (const auto& step : list) {
            const auto found = log.find(step, last);
            EXPECT_NE(found, std::string::npos)
                << "'" << step << "' missing after offset " << last << " of the log:\n"
                << log;
            if (found != std::string::npos)
                last = found;
        }
        return last;
    };
    at = in_order(steps, 0);
    // The three run together (the lab model allows it): each component's
    // story is in order, woven into the others'.
    const std::vector<std::vector<std::string>> states = {
        {"Downloading...", "Checking...", "Programming...", "Done"},
        {"Erasing...", "Programming...", "Verifying..."},
        {"Initializing...", "Programming..."}};
    std::size_t end = at;
    for (std::size_t i = 0; i < kComponents.size(); ++i) {
        std::vector<std::string> story = {"updating " + kComponents[i] + " from"};
        for (const auto& state : states[i])
            story.push_back(kComponents[i] + ": " + state);
        story.push_back(kComponents[i] + ": programmed");
        end = std::max(end, in_order(story, at));
    }
    in_order({"update successful"}, end);
}

TEST(LabUpdate, CancelDuringTheDanteDownloadStopsTheRun) {
    // The module holds after its fetch: the cancel surely lands in the download.
    KORVAN_START_BENCH(bench, lab_ns::KorvanDeviceOptions{}, true, true, /*dante_holds=*/true);
    // What the FPGA's flash holds before: a cancelled run leaves it so.
    const auto before = bench->device().spi_flash->read(0, 4096);
    PrivateTemp temp;
    LabApp app(sequential_lab_catalog_text(bench->ports()));
    AppInstanceGuard guard(&app);
    bool pressed = false;
    const LabRun run = run_lab_update(
        app,
        [&](const GaugeSample& sample) {
            if (!pressed && sample.step == "Updating: Dante module" &&
                sample.detail.rfind("Downloading...", 0) == 0) {
                pressed = true;
                ASSERT_TRUE(bench->dante().wait_until_held(std::chrono::seconds(20)));
                press(app.m_wizard, wxID_CANCEL);
                bench->dante().release();
            }
        },
        "cancelled");
    ASSERT_TRUE(pressed);

    // The cancelled component stops the run: nothing after it is programmed,
    // and the ending says so per component instead of calling it a success.
    EXPECT_EQ(run.step, kCancelled);
    EXPECT_EQ(run.summary, "Dante module: cancelled\nFPGA: skipped\nController (STM32): skipped");
    EXPECT_TRUE(run.messages.empty())  // the page says it, once
        << run.messages.front().message;
    EXPECT_TRUE(run.back_enabled);
    EXPECT_TRUE(run.next_enabled);
    EXPECT_FALSE(app.session().holds_flasher());
    EXPECT_EQ(app.ExitCode(), 1);  // the device was not updated
    const std::string log = read_log();
    EXPECT_NE(log.find("cancel requested"), std::string::npos);
    EXPECT_NE(log.find("Dante module: cancelled"), std::string::npos);
    EXPECT_EQ(log.find("Dante module: Programming..."), std::string::npos);
    EXPECT_EQ(log.find("updating FPGA"), std::string::npos) << log;
    EXPECT_EQ(log.find("updating Controller (STM32)"), std::string::npos) << log;
    EXPECT_EQ(bench->device().spi_flash->read(0, 4096), before);
}

// The lab model lets its three components run at the same time: a cancel
// while the Dante module downloads and the others write stops the download
// and lets the writes finish; a failure does the same to what runs beside it.
TEST(LabUpdate, AParallelRunStopsAtEachComponentsNextSafePoint) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failure" : "cancel");
        // A fresh device and module each time: the module holds after its fetch.
        KORVAN_START_BENCH(bench, lab_ns::KorvanDeviceOptions{}, true, true,
                           /*dante_holds=*/true);
        PrivateTemp temp;
        LabApp app(bench->catalog_text());
        AppInstanceGuard guard(&app);
        std::map<std::string, std::string> detail;  // each line's last detail
        bool acted = false;
        std::string note;
        const LabRun run = run_lab_update(
            app,
            [&](const GaugeSample& sample) {
                detail[sample.step] = sample.detail;
                if (acted)
                    return;
                const bool writing = detail["Updating: FPGA"].rfind("Programming...", 0) == 0 &&
                                     (fail || detail["Updating: Controller (STM32)"].rfind(
                                                  "Programming...", 0) == 0);
                if (!writing)
                    return;
                acted = true;
                ASSERT_TRUE(bench->dante().wait_until_held(std::chrono::seconds(20)));
                app.m_wizard->Update();
                save_screenshot(app.m_wizard, fail ? "parallel-failing" : "parallel-running",
                                "e2e");
                if (fail) {
                    bench->device().device->unplug();
                } else {
                    press(app.m_wizard, wxID_CANCEL);
                    note = app.programming().m_result_text->GetLabel().utf8_string();
                }
                bench->dante().release();
            },
            fail ? "parallel-failed" : "parallel-cancelled");
        ASSERT_TRUE(acted);
        EXPECT_FALSE(app.session().holds_flasher());
        if (fail) {
            EXPECT_EQ(run.step, kFailed);
            // The one that failed, and why.
            EXPECT_EQ(run.detail.rfind("FPGA failed: ", 0), 0u) << run.detail;
            ASSERT_EQ(run.messages.size(), 1u);
            EXPECT_EQ(run.messages[0].title, "Update failed");
            // The controller shares the pulled cable: it fails, or it had
            // finished and the device, unplugged, cannot confirm it.
            const std::string head = "Dante module: cancelled\nFPGA: failed\nController (STM32): ";
            EXPECT_EQ(run.summary.rfind(head, 0), 0u) << run.summary;
            const std::string controller =
                run.summary.substr(std::min(head.size(), run.summary.size()));
            EXPECT_TRUE(controller == "failed" ||
                        controller.rfind("programmed, not confirmed by the device", 0) == 0)
                << run.summary;
            EXPECT_EQ(app.ExitCode(), 1);
        } else {
            // The warning stays while the writes go on; the notice stands
            // under it, naming in one list each step that finishes first.
            EXPECT_EQ(note.rfind(kDoNotDisconnect, 0), 0u) << note;
            EXPECT_TRUE(note.find("\nCancel requested: the FPGA and Controller (STM32) will finish "
                                  "first") != std::string::npos ||
                        note.find("\nCancel requested: the FPGA will finish first") !=
                            std::string::npos)
                << note;
            // What the module's flash holds, read back, decides its outcome
            // and with it the run's: a download cancelled while the module
            // holds leaves its old firmware in place.
            EXPECT_NE(lab_ns::file_version(bench->dante().flashed_image()),
                      std::optional<std::string>("4.3.0"));
            EXPECT_EQ(run.step, kCancelled);
            EXPECT_EQ(run.summary,
                      "Dante module: cancelled\nFPGA: updated\nController (STM32): updated");
            const auto fpga = fpga_as_written("fpga-1.1.0.bin");
            EXPECT_EQ(bench->device().spi_flash->read(0, fpga.size()), fpga);
            const auto stm32 = read_bytes(lab_ns::lab_files_dir() / "stm32-1.1.0.bin");
            EXPECT_EQ(stm32_flash(*bench, stm32.size()), stm32);
        }
        const std::string log = read_log();
        EXPECT_NE(log.find("Dante module: cancelled"), std::string::npos) << log;
        EXPECT_EQ(log.find("Dante module: Programming..."), std::string::npos) << log;
    }
}

TEST(LabUpdate, CloseRequestCancelsAtTheNextSafePoint) {
    // The module holds after each fetch until the close request is made.
    KORVAN_START_BENCH(bench, lab_ns::KorvanDeviceOptions{}, true, true, /*dante_holds=*/true);
    struct Case {
        std::string component;
        std::string phase;
        std::string note;  // what the page says at once
        std::string summary;
        std::vector<std::string> from_after_back;  // the versions page's From column
        std::string current_after_back;            // part of its installed version
    };
    const Case cases[] = {
        {"Dante module",
         "Downloading...",
         "",
         "Dante module: cancelled\nFPGA: skipped\nController (STM32): skipped",
         {"4.2.0", "1.0.0", "1.0.0"},
         "1.0.0"},
        // The FPGA's writes cannot be stopped: the cancel waits for their end.
        {"FPGA",
         "Programming...",
         "Cancel requested: the FPGA will finish first",
         "Dante module: updated\nFPGA: updated\nController (STM32): skipped",
         {"4.3.0", "1.1.0", "1.0.0"},
         "mixed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.component);
        PrivateTemp temp;
        LabApp app(sequential_lab_catalog_text(bench->ports()));
        AppInstanceGuard guard(&app);
        bool closed = false;
        bool shown_after_close = false;
        std::string note_after_close;
        // Back after the run: the versions page as the device was read back.
        std::vector<std::string> from_after_back;
        std::string current_after_back;
        const auto back = [&](wxWizard* wizard) {
            press(wizard, wxID_BACKWARD);
            VersionsPage* versions = app.versions_page();
            if (!versions || wizard->GetCurrentPage() != versions)
                return;
            current_after_back = versions->m_current_version_text->GetLabel().utf8_string();
            for (int row = 0; row < versions->m_component_list->GetItemCount(); ++row)
                from_after_back.push_back(
                    versions->m_component_list->GetTextValue(static_cast<unsigned>(row), 2)
                        .utf8_string());
        };
        const LabRun run = run_lab_update(
            app,
            [&](const GaugeSample& sample) {
                if (!closed && sample.step == "Updating: " + c.component &&
                    sample.detail.rfind(c.phase, 0) == 0) {
                    closed = true;
                    if (c.component == "Dante module") {
                        ASSERT_TRUE(bench->dante().wait_until_held(std::chrono::seconds(20)));
                    }
                    app.m_wizard->Close();  // the close box, or Alt+F4
                    shown_after_close = app.m_wizard->IsShown();
                    note_after_close =
                        app.programming_page()->m_result_text->GetLabel().utf8_string();
                }
                // Held until the close request was made, or not at all
                // where the request waits for another component.
                if (sample.step == "Updating: Dante module" &&
                    (closed || c.component != "Dante module"))
                    bench->dante().release();
            },
            c.note.empty() ? "" : "cancel-after-step", {}, back);
        ASSERT_TRUE(closed);
        EXPECT_TRUE(shown_after_close);
        EXPECT_TRUE(run.wizard_shown);
        EXPECT_EQ(run.step, kCancelled);
        EXPECT_EQ(run.summary, c.summary);
        // The rows in key order: dante, fpga, stm32.
        EXPECT_EQ(from_after_back, c.from_after_back);
        EXPECT_NE(current_after_back.find(c.current_after_back), std::string::npos)
            << current_after_back;
        if (!c.note.empty()) {
            EXPECT_EQ(note_after_close, std::string(kDoNotDisconnect) + "\n" + c.note);
            const auto fpga = fpga_as_written("fpga-1.1.0.bin");
            EXPECT_EQ(bench->device().spi_flash->read(0, fpga.size()), fpga);
        }
    }
}

TEST(LabUpdate, ChipUnpluggedDuringTheSpiWriteFailsTheUpdate) {
    KORVAN_START_BENCH(bench);
    PrivateTemp temp;
    LabApp app(sequential_lab_catalog_text(bench->ports()));
    AppInstanceGuard guard(&app);
    bool back_to_versions = false;
    bool closed_by_cancel = false;
    const LabRun run = run_lab_update_pulling_during_fpga_programming(
        app, [&] { bench->device().device->unplug(); }, "unplugged",
        [&](wxWizard* wizard) {
            // The failed flasher is released: Back leads to a new try, and
            // Cancel closes the wizard.
            press(wizard, wxID_BACKWARD);
            back_to_versions = wizard->GetCurrentPage() == app.m_pages.at("versions");
            press(wizard, wxID_CANCEL);
            closed_by_cancel = !wizard->IsShown();
        });

    EXPECT_EQ(run.step, kFailed);
    EXPECT_EQ(unwrapped(run.detail),
              "FPGA failed: The device was disconnected while the FPGA was being programmed. Its "
              "flash is incomplete: connect the device and run the update again.");
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].title, "Update failed");
    EXPECT_EQ(run.messages[0].message,
              "The device was disconnected while the FPGA was being programmed. Its flash is "
              "incomplete: connect the device and run the update again.");
    EXPECT_TRUE(run.messages[0].back_enabled);
    EXPECT_TRUE(run.messages[0].next_enabled);
    EXPECT_TRUE(run.back_enabled);
    EXPECT_TRUE(run.next_enabled);
    EXPECT_TRUE(run.report_row_shown);
    EXPECT_EQ(run.log_link_url, path_to_file_url(App::log_file_path()));
    // Its cable pulled, the device cannot be read back: the Dante module's
    // update is not confirmed.
    EXPECT_EQ(run.summary,
              "Dante module: programmed, not confirmed by the device (the device could not be\n"
              "identified after the update)\nFPGA: failed\nController (STM32): skipped");
    EXPECT_TRUE(back_to_versions);
    EXPECT_TRUE(closed_by_cancel);

    const std::string log = read_log();
    EXPECT_NE(log.find("update failed: " + run.messages[0].message), std::string::npos) << log;
    EXPECT_EQ(log.find("updating Controller (STM32)"), std::string::npos)
        << "the run went on after the failure";
}

TEST(LabUpdate, SecondUpdateOfTheSamePackageFetchesNothingAndStillVerifies) {
    KORVAN_START_BENCH(bench);
    PrivateTemp temp;
    TempDir served("lab-served");
    HttpServer server(served.path());
    const std::string catalog = served_catalog(served.path(), server, bench->ports());

    // Each program run below keeps its application alive while the test
    // reads the log and the cache it left.
    {
        LabApp first(catalog);
        AppInstanceGuard guard(&first);
        EXPECT_EQ(run_lab_update(first).step, kSuccess);
    }
    EXPECT_EQ(file_requests(server).size(), 3u);

    std::filesystem::path cached_fpga;
    {
        LabApp second(catalog);
        AppInstanceGuard guard(&second);
        EXPECT_EQ(run_lab_update(second).step, kSuccess);
        EXPECT_EQ(file_requests(server).size(), 3u) << "the second update fetched files again";
        const std::string log = read_log();
        for (const char* file : {"dante-4.3.0.dnt", "fpga-1.1.0.bin", "stm32-1.1.0.bin"})
            EXPECT_TRUE(
                log_has_line(log, {"using cached ", std::string("/files/") + file, " verified)"}))
                << file << " not verified from the cache:\n"
                << log;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(App::data_dir()))
            if (entry.path().filename() == "fpga-1.1.0.bin")
                cached_fpga = entry.path();
    }

    // A cached copy that no longer has its digest is fetched again.
    ASSERT_FALSE(cached_fpga.empty());
    std::ofstream(cached_fpga, std::ios::binary | std::ios::in | std::ios::out) << "garbage";
    {
        LabApp third(catalog);
        AppInstanceGuard guard(&third);
        EXPECT_EQ(run_lab_update(third).step, kSuccess);
    }
    const auto requests = file_requests(server);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests.back().find("fpga-1.1.0.bin"), std::string::npos) << requests.back();
    const auto fpga = fpga_as_written("fpga-1.1.0.bin");
    EXPECT_EQ(bench->device().spi_flash->read(0, fpga.size()), fpga);
}

namespace {

// The lab catalog with the FPGA's uart-fpgaflash params extended by `extra`
// (JSON members) and its 1.1.0 image replaced by `image`, a smaller one, so
// that a slow transfer stays short.
std::string catalog_with_fpga(const LabBench& bench, const std::string& extra,
                              const std::filesystem::path& image) {
    std::string catalog = bench.catalog_text();
    const std::string fpga_params = R"("interface": "2"}})";
    EXPECT_NE(catalog.find(fpga_params), std::string::npos);
    replace_all(catalog, fpga_params, R"("interface": "2", )" + extra + "}}");
    const auto original = lab_ns::lab_files_dir() / "fpga-1.1.0.bin";
    catalog = std::regex_replace(catalog, std::regex(R"("file": "[^"]*/fpga-1\.1\.0\.bin")"),
                                 "\"file\": \"" + path_to_file_url(image) + "\"");
    replace_all(catalog, md5_file(original), md5_file(image));
    replace_all(catalog, sha256_file(original), sha256_file(image));
    return catalog;
}

}  // namespace

// A model's own connection params reach the flasher through discovery's
// connection of the same id: the compatible SPI transfer asked for is the
// one used, and a value the FPGA family refuses is a catalog error naming the
// catalog entry and the family's own message, before anything is written.
TEST(LabUpdate, CatalogParamsOfAConnectionReachTheFlasher) {
    KORVAN_START_BENCH(bench);
    PrivateTemp temp;
    const auto image = temp.dir() / "fpga-small.bin";
    const auto full = read_bytes(lab_ns::lab_files_dir() / "fpga-1.1.0.bin");
    // A whole image of its own (its version record made for its size), so
    // that the device reports its version once it is written.
    const std::vector<std::uint8_t> small = lab_ns::with_version_record(
        std::vector<std::uint8_t>(full.begin(), full.begin() + 64 * 1024), "1.1.0");
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(small.data()),
               static_cast<std::streamsize>(small.size()));
    {
        LabApp app(catalog_with_fpga(*bench, R"("spi_transport": "compatible")", image));
        AppInstanceGuard guard(&app);
        const LabRun run = run_lab_update(app);
        EXPECT_EQ(run.step, kSuccess) << run.summary;
        const std::string log = read_log();
        EXPECT_TRUE(log_has_line(log, {"FPGA flash on interface B: compatible transfer"})) << log;
        std::vector<std::uint8_t> written = small;
        for (auto& byte : written)
            byte = spi_flash::reverse_bits(byte);
        EXPECT_EQ(bench->device().spi_flash->read(0, written.size()), written);
    }
    {
        LabApp app(catalog_with_fpga(*bench, R"("spi_transport": "turbo")", image));
        AppInstanceGuard guard(&app);
        const std::vector<std::uint8_t> before = bench->device().spi_flash->read(0, 4096);
        std::vector<std::string> components;
        wxTEST_DIALOG(app.OnInit(),
                      ExpectDialog<CatalogProblemDialog>([&](CatalogProblemDialog* dialog) {
                          components = texts_named(dialog, "component");
                          return CatalogProblemDialog::ID_QUIT;
                      }));
        ASSERT_FALSE(components.empty());
        EXPECT_EQ(components[0],
                  "catalog: model \"Korvan Lab KL-1\", package 1.0.0, component \"fpga\" cannot "
                  "be updated: \"spi_transport\" must be \"fast\" or \"compatible\", not "
                  "\"turbo\"");
        EXPECT_EQ(bench->device().spi_flash->read(0, 4096), before);
    }
}

// A misspelled method or connection id is a catalog error: the catalog
// problem dialog names the model, the package and the component with the
// reason, offers no way on but Retry and Quit, and nothing is programmed.
TEST(LabUpdate, MisspelledMethodOrConnectionIsACatalogErrorAndNothingIsProgrammed) {
    KORVAN_START_BENCH(bench);
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        const char* reason;
    };
    const Case cases[] = {
        {"method", R"("method": "fpgaflasher")", R"("method": "fpgaFlasher")",
         "no device family programs method \"fpgaFlasher\""},
        {"connection", R"("connection": "uart-fpgaflash")", R"("connection": "uart-fpgaflsh")",
         "no device family checks connection \"uart-fpgaflsh\""},
    };
    // The truthful bench starts with the factory images in its flashes.
    const auto fpga_before = bench->device().spi_flash->read(0, 4096);
    const auto stm32_before = stm32_flash(*bench, 4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateTemp temp;
        std::string catalog = bench->catalog_text();
        replace_all(catalog, c.from, c.to);
        LabApp app(catalog);
        AppInstanceGuard guard(&app);
        std::vector<std::string> components;
        bool offline_offered = true;
        bool result = true;
        wxTEST_DIALOG(result = app.OnInit(),
                      ExpectDialog<CatalogProblemDialog>([&](CatalogProblemDialog* dialog) {
                          EXPECT_EQ(dialog->GetTitle(), "Catalog error");
                          components = texts_named(dialog, "component");
                          offline_offered =
                              dialog->FindWindow(CatalogProblemDialog::ID_WORK_OFFLINE) != nullptr;
                          save_screenshot(dialog, std::string("catalog-error-") + c.name);
                          return CatalogProblemDialog::ID_QUIT;
                      }));
        EXPECT_FALSE(result);
        EXPECT_EQ(app.ExitCode(), 1);
        EXPECT_FALSE(offline_offered);
        // Both packages name the FPGA component, one line each.
        ASSERT_EQ(components.size(), 2u);
        for (const char* version : {"1.0.0", "1.1.0"})
            EXPECT_NE(
                std::find(components.begin(), components.end(),
                          std::string("catalog: model \"Korvan Lab KL-1\", package ") + version +
                              std::string(", component \"fpga\" cannot be updated: ") + c.reason),
                components.end())
                << components[0];
        EXPECT_EQ(bench->device().spi_flash->read(0, 4096), fpga_before);
        EXPECT_EQ(stm32_flash(*bench, 4096), stm32_before);
        EXPECT_FALSE(std::filesystem::exists(bench->dante().received_image()));
        EXPECT_FALSE(std::filesystem::exists(bench->dante().flashed_image()));
    }
}

TEST(LabUpdate, WithoutTheDanteModuleIgnoringTheMissingConnectionUpdatesTheRest) {
    KORVAN_REQUIRE_NETNS();
    KORVAN_REQUIRE_TOOLKIT();
    LabBench bench({}, false);  // nothing answers at the Dante module's address
    PrivateTemp temp;
    LabApp app(bench.catalog_text());
    AppInstanceGuard guard(&app);
    const LabRun run = run_lab_update(app, {}, {}, [](const ShownMessage& message) {
        // Retry is Yes, Ignore is No; the warning before the update is confirmed.
        return message.title == "Missing connections" ? wxID_NO : wxID_OK;
    });

    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages[0].title, "Missing connections");
    EXPECT_NE(run.messages[0].message.find("- Network"), std::string::npos)
        << run.messages[0].message;
    // Leaving the versions page warns that not everything will be updated.
    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[1].title, "Confirm update");
    EXPECT_EQ(run.step, kSuccess);
    EXPECT_TRUE(values_of(run, "Dante module").empty());
    const std::string log = read_log();
    EXPECT_EQ(log.find("updating Dante module"), std::string::npos);
    EXPECT_NE(log.find("update run: 2 file(s) selected"), std::string::npos);
    const auto fpga = fpga_as_written("fpga-1.1.0.bin");
    EXPECT_EQ(bench.device().spi_flash->read(0, fpga.size()), fpga);
    const auto stm32 = read_bytes(lab_ns::lab_files_dir() / "stm32-1.1.0.bin");
    EXPECT_EQ(stm32_flash(bench, stm32.size()), stm32);
}

// Counts the paints of the wizard's windows while it runs.
class PaintCounter : public wxEventFilter {
public:
    explicit PaintCounter(wxWindow*& wizard) : m_wizard(wizard) { wxEvtHandler::AddFilter(this); }
    ~PaintCounter() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent& event) override {
        if (event.GetEventType() == wxEVT_PAINT && m_wizard) {
            auto* window = wxDynamicCast(event.GetEventObject(), wxWindow);
            if (window && wxGetTopLevelParent(window) == m_wizard)
                ++paints;
        }
        return Event_Skip;
    }
    int paints = 0;

private:
    wxWindow*& m_wizard;
};

TEST(LabUpdate, SlowDownloadKeepsTheWindowAliveAndCancelStopsIt) {
    KORVAN_START_BENCH(bench);
    PrivateTemp temp;
    TempDir served("lab-served");
    HttpServer server(served.path());
    const std::string catalog =
        served_catalog(served.path(), server, bench->ports(), "/slow/files");
    LabApp app(catalog);
    AppInstanceGuard guard(&app);

    // While the files come at 1 KB/s, the user looks at the progress dialog,
    // uncovers the wizard and presses Cancel once bytes have arrived.
    wxWindow* wizard = nullptr;
    PaintCounter counter(wizard);
    int paints_during_download = -1;
    std::string dialog_text;
    ProgressDialogCanceller user("Downloading firmware", [&](wxProgressDialog* dialog) {
        if (!wizard) {
            wizard = app.m_wizard;
            wizard->Refresh();  // as when a window that covered it goes away
            return false;
        }
        dialog_text = dialog->GetMessage().utf8_string();
        if (dialog_text.find(" of ") == std::string::npos)
            return false;
        paints_during_download = counter.paints;
        save_screenshot(dialog, "download-progress", "e2e");
        return true;
    });
    const LabRun run = run_lab_update(app);
    const bool cancel_pressed = user.pressed();

    ASSERT_TRUE(cancel_pressed);
    EXPECT_GT(paints_during_download, 0);
    EXPECT_NE(dialog_text.find("dante-4.3.0.dnt"), std::string::npos) << dialog_text;
    EXPECT_NE(dialog_text.find("KB/s"), std::string::npos) << dialog_text;
    // Cancel leaves the user on the versions page, without an error to answer.
    EXPECT_FALSE(run.reached_programming);
    EXPECT_TRUE(run.messages.empty());
    const std::string log = read_log();
    EXPECT_NE(log.find("download cancelled by the user"), std::string::npos) << log;
    EXPECT_EQ(log.find("file(s) ready"), std::string::npos);
}
