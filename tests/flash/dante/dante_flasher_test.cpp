// The Dante flasher against the lab's Dante module (busybox telnetd playing
// the module's shell, fetching the image from our TFTP server with busybox
// tftp), and its helpers on their own.
#include "flash/dante/dante_flasher.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flash/dante/dante_platforms.h"
#include "lab/dante/dante_module.h"
#include "support/error_of.h"
#include "support/hermetic.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using korvan::test::error_of;

namespace {

using namespace std::chrono_literals;
using State = IFlasher::State;
namespace fs = std::filesystem;

// Runs DanteFlasher::flash() against a lab module and compares what the module received and was
// told with what the flasher reported. A test starts the module, writes an image to a temporary
// folder, picks a UDP port for the TFTP server and builds the flasher with flasher_for(); a
// progress callback has to be set before flash(), or the early reports are lost. The tests after
// those need no module: they cover the countdown, the refused image files and the helper
// functions. This password is shared by the module and flasher_for(), and is unusual enough that
// finding it in captured output means a leak.
const std::string kPassword = "s3cret-Pa55";

// One call of the progress callback. While flashing, progress runs from 0 to 1000 over the whole
// job and current and total are bytes of the image; in the Waiting state progress holds the whole
// seconds left instead.
struct Report {
    State state;
    int progress, current, total;
    bool cancellable;
};

// Collects the reports of one flasher. The callback keeps a pointer to this object, so the
// recorder has to be alive while flash() runs; the mutex allows reports to arrive on another
// thread.
class Recorder {
public:
    void attach(IFlasher& flasher) {
        flasher.set_progress_callback([this](State s, int p, int c, int t, bool can) {
            std::lock_guard lock(m_mutex);
            m_reports.push_back({s, p, c, t, can});
        });
    }
    std::vector<Report> reports() {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    // Takes no lock of its own: reports() locks and hands back a copy, and locking the same
    // std::mutex here as well would deadlock.
    std::vector<Report> of(State state) {
        std::vector<Report> out;
        for (const auto& r : reports())
            if (r.state == state)
                out.push_back(r);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<Report> m_reports;
};

// Makes the same image for the same size on each run, with varied bytes so that a lost or swapped
// block shows up in the comparison. The arithmetic wraps at 32 bits, and the byte comes from bits
// 16 to 23 because the low bits of such a generator repeat quickly. The first step gives x =
// 3554416254, so the first byte is 0xDC.
std::string image_bytes(size_t size) {
    std::string data(size, '\0');
    uint32_t x = 12345;
    for (auto& c : data) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return data;
}

lab::DanteModule::Settings module_settings(const std::string& platform) {
    lab::DanteModule::Settings s;
    s.platform = platform;
    s.password = kPassword;
    return s;
}

// The defaults match module_settings(), so a test overrides only what it wants to go wrong. Cases
// that wait for the timeout pass a shorter one to end sooner.
std::unique_ptr<DanteFlasher> flasher_for(const lab::DanteModule& module, int tftp_port,
                                          const std::string& password = kPassword,
                                          std::chrono::milliseconds timeout = 5000ms) {
    return std::make_unique<DanteFlasher>("127.0.0.1", static_cast<unsigned>(module.port()), "root",
                                          password, static_cast<unsigned>(tftp_port), timeout);
}

// The dots of a phase report current = k * step and progress = base + share * current / size,
// never past the image's size. `markers` counts the phase's text markers that report like dots.
void expect_dot_reports(const std::vector<Report>& dots, uint64_t step, uint64_t base,
                        uint64_t share, uint64_t size, const char* phase, size_t markers = 0) {
    ASSERT_FALSE(dots.empty()) << phase;
    EXPECT_LE(dots.size(), size / step + markers) << phase;
    for (size_t k = 0; k < dots.size(); ++k) {
        const uint64_t current = std::min<uint64_t>(k * step, size);
        EXPECT_EQ(dots[k].current, static_cast<int>(current)) << phase << " dot " << k;
        EXPECT_EQ(dots[k].progress, static_cast<int>(base + share * current / size))
            << phase << " dot " << k;
        EXPECT_EQ(dots[k].total, static_cast<int>(size)) << phase;
    }
}

// lab_platform selects what the module plays, name is what get_platform() must return for it; the
// two differ for skye. netflash4 selects the expected command and the progress figures.
struct PlatformCase {
    const char* lab_platform;
    const char* name;
    bool netflash4;
    size_t image_size;
};

class DanteFlasherPlatforms : public testing::TestWithParam<PlatformCase> {};

TEST_P(DanteFlasherPlatforms, FlashesTheImageByteForByteWithTheProgressOfItsCommand) {
    KORVAN_REQUIRE_NETNS();
    const auto& param = GetParam();
    lab::DanteModule module(module_settings(param.lab_platform));
    korvan::test::TempDir dir;
    const std::string data = image_bytes(param.image_size);
    // The subfolder matters: netflash4 is sent the absolute path, netflash3 just the file name,
    // and with a file in a folder of its own the two cannot be confused.
    const fs::path image = dir.write("cache/fw_1.2.bin", data);
    const int tftp_port = korvan::test::free_udp_port();

    auto flasher = flasher_for(module, tftp_port);
    Recorder recorder;
    recorder.attach(*flasher);
    korvan::test::LogCapture log;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool result = flasher->flash(image.string());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(result);
    EXPECT_EQ(flasher->get_platform(), param.name);
    EXPECT_EQ(flasher->device_name(), "korvan-dante");
    EXPECT_EQ(flasher->web_version(), "4.2");
    ASSERT_TRUE(fs::exists(module.received_image()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to a megabyte of binary
    // data.
    EXPECT_TRUE(korvan::test::read_file(module.received_image()) == data)
        << "the module received a different image";

    // The module logs "exit" when its shell reads it, which may be just after flash() returned.
    auto commands = module.commands();
    // Asks again every 10 ms for up to 10 seconds. The empty() test has to come before back(),
    // which is undefined on an empty vector.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         (commands.empty() || commands.back() != "exit") && std::chrono::steady_clock::now() < end;
         commands = module.commands())
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands.front(), "login root");
    EXPECT_EQ(commands.back(), "exit");
    // The port travels differently in the two commands: netflash4 has it in the address, netflash3
    // takes it through -p and has the file name in quotes.
    const std::string expected_command =
        param.netflash4
            ? "netflash4 tftp://127.0.0.1:" + std::to_string(tftp_port) + " " +
                  fs::absolute(image).string() + " dnt"
            : "netflash3 -p " + std::to_string(tftp_port) + " tftp://127.0.0.1/\"fw_1.2.bin\" dnt";
    EXPECT_NE(std::find(commands.begin(), commands.end(), expected_command), commands.end())
        << expected_command;

    const uint64_t size = data.size();
    auto downloads = recorder.of(State::Downloading);
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.front().progress, 0);
    EXPECT_TRUE(downloads.front().cancellable);
    // The first report marks the start of the phase and is no dot. Left in, it would shift each
    // dot by one against its index k; the same goes for the programming reports below.
    downloads.erase(downloads.begin());
    auto programming = recorder.of(State::Programming);
    ASSERT_FALSE(programming.empty());
    EXPECT_FALSE(programming.front().cancellable);
    // With netflash4 programming follows the check at 333 and has a share of 666; with netflash3
    // it starts at 666 and has 333. Both add up to 999, so the final 1000 comes from the Done
    // report and not from the dots.
    EXPECT_EQ(programming.front().progress, param.netflash4 ? 333 : 666);
    programming.erase(programming.begin());
    if (param.netflash4) {
        expect_dot_reports(downloads, 61440, 0, 333, size, "download");
        // "Erasing Flash" and "Writing file to" count as dots.
        expect_dot_reports(programming, 39936, 333, 666, size, "programming", 2);
    } else {
        expect_dot_reports(downloads, 25600, 0, 333, size, "download");
        expect_dot_reports(programming, 256000, 666, 333, size, "programming");
    }
    ASSERT_EQ(recorder.of(State::Checking).size(), 1u);
    EXPECT_EQ(recorder.of(State::Checking)[0].progress, 333);
    const auto last = recorder.reports().back();
    EXPECT_EQ(last.state, State::Done);
    EXPECT_EQ(last.progress, 1000);
    EXPECT_EQ(last.current, static_cast<int>(size));

    // The steps reach the face as reports and the module's requests the run
    // log, never standard output.
    EXPECT_EQ(out, "");
    EXPECT_NE(log.text().find("TFTP INFO: Read request "), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(kPassword), std::string::npos);
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    EXPECT_EQ(err.find(kPassword), std::string::npos);
}

// The sizes cover whole and partial dots: 1024000 is exactly 40 download dots of 25600 and 4
// programming dots of 256000, 10 * 61440 + 100 leaves 100 bytes over, and 600000 is a multiple of
// neither netflash3 step.
INSTANTIATE_TEST_SUITE_P(Lab, DanteFlasherPlatforms,
                         testing::Values(PlatformCase{"bkn2", "bkn2", false, 1024000},
                                         PlatformCase{"bkn3", "bkn3", true, 10 * 61440 + 100},
                                         PlatformCase{"skye", "skye_microblaze", false, 600000}),
                         [](const auto& info) { return std::string(info.param.lab_platform); });

TEST(DanteFlasher, WrongPasswordIsRefusedWithoutShowingIt) {
    KORVAN_REQUIRE_NETNS();
    lab::DanteModule module(module_settings("bkn2"));
    korvan::test::TempDir dir;
    const auto image = dir.write("fw.bin", image_bytes(1000));
    // The module still expects kPassword, so the login itself is what fails.
    auto flasher = flasher_for(module, korvan::test::free_udp_port(), "wrong-Secret-77");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string error = error_of([&] { flasher->flash(image.string()); });
    const std::string out =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "Invalid password");
    EXPECT_EQ(out.find("wrong-Secret-77"), std::string::npos);
}

TEST(DanteFlasher, ModuleFaultsEndTheFlashWithTheirError) {
    KORVAN_REQUIRE_NETNS();
    struct Case {
        const char* platform;
        const char* fault;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown", "none", "timeout occurred"},  // platform outside the table
        {"bkn2", "close_mid_flash", "connection has been closed."},
        // What the module says went wrong ends the step at once.
        {"bkn2", "download_error", "The Dante module reported: netflash: tftp download error"},
        {"bkn3", "download_error", "The Dante module reported: netflash4: download failed"},
        {"bkn3", "close_mid_flash", "connection has been closed."},
    };
    korvan::test::TempDir dir;
    const auto image = dir.write("fw.bin", image_bytes(100000));
    for (const auto& c : cases) {
        auto settings = module_settings(c.platform);
        settings.fault = c.fault;
        lab::DanteModule module(settings);
        const int tftp_port = korvan::test::free_udp_port();
        auto flasher = flasher_for(module, tftp_port, kPassword, 1000ms);
        testing::internal::CaptureStdout();
        const std::string error = error_of([&] { flasher->flash(image.string()); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, c.error) << c.platform << " " << c.fault;
        // The TFTP server was stopped on the way out: its port can be bound again.
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(tftp_port));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << c.platform << " " << c.fault;
        ::close(fd);
    }
}

TEST(DanteFlasher, CancelDuringTheDownloadStopsAndLeavesTheShell) {
    KORVAN_REQUIRE_NETNS();
    auto settings = module_settings("bkn2");
    settings.dot_delay_us = 100000;
    lab::DanteModule module(settings);
    korvan::test::TempDir dir;
    const auto image = dir.write("fw.bin", image_bytes(512000));
    auto flasher = flasher_for(module, korvan::test::free_udp_port());
    DanteFlasher* raw = flasher.get();
    std::vector<Report> reports;
    flasher->set_progress_callback([&](State s, int p, int c, int t, bool can) {
        reports.push_back({s, p, c, t, can});
        if (s == State::Downloading && c > 0)
            raw->cancel();
    });
    testing::internal::CaptureStdout();
    const bool result = flasher->flash(image.string());
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, State::Downloading);
    EXPECT_GT(reports.back().current, 0);
    // The session ended, and with it the module's netflash: it never writes
    // the image (it would within about a second: its dots and its write).
    for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(module.flashed_image()));
    const auto commands = module.commands();
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "exit"), commands.end());
}

// Once the module has the image and checks it, its netflash runs to its end
// whatever the flasher does: a cancel then waits for the module, and the
// step ends programmed, the module's flash holding the image.
TEST(DanteFlasher, ACancelPastTheDownloadWaitsForTheModulesWrite) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::TempDir steps("korvan-dante-steps");
    auto settings = module_settings("bkn2");
    settings.step_dir = steps.path();
    const auto hold = steps.write("hold-check", "");
    lab::DanteModule module(settings);
    korvan::test::TempDir dir;
    const std::string data = image_bytes(300000);
    const auto image = dir.write("fw.bin", data);
    auto flasher = flasher_for(module, korvan::test::free_udp_port());
    Recorder recorder;
    recorder.attach(*flasher);
    std::thread canceller([&] {
        auto step = [&] {
            std::string text;
            std::ifstream(steps / "step") >> text;
            return text;
        };
        for (auto end = std::chrono::steady_clock::now() + 30s;
             step() != "check" && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        flasher->cancel();
        fs::remove(hold);
    });
    const bool result = flasher->flash(image.string());
    canceller.join();
    EXPECT_TRUE(result);
    ASSERT_TRUE(fs::exists(module.flashed_image()));
    EXPECT_TRUE(korvan::test::read_file(module.flashed_image()) == data);
    // From the check on the flasher says it cannot stop.
    for (const auto state : {State::Checking, State::Programming, State::Done})
        for (const auto& r : recorder.of(state))
            EXPECT_FALSE(r.cancellable) << static_cast<int>(state);
    EXPECT_FALSE(recorder.of(State::Checking).empty());
}

// A module's own scripts that misbehave (tests/flash/dante/modules), on the
// lab module's shell.
lab::DanteModule::Settings hostile_module(const std::string& script,
                                          const std::string& fault = "") {
    auto settings = module_settings("bkn2");
    settings.netflash_script = fs::path(KORVAN_TEST_DANTE_MODULES) / script;
    settings.fault = fault;
    return settings;
}

// "Updated" needs the module's word and the TFTP server's: the module fetched
// the whole image from this computer and said nothing of a failure.
TEST(DanteFlasher, AModuleThatDidNotFetchTheImageOrSaysItFailedIsNotUpdated) {
    KORVAN_REQUIRE_NETNS();
    struct Case {
        const char* script;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"never_fetches.sh", "The Dante module reported: flash write FAILED"},
        {"claims_success.sh",
         "The Dante module ended its update without fetching the whole image from this computer "
         "(0 of 10000 bytes)"},
    };
    korvan::test::TempDir dir;
    const auto image = dir.write("fw.bin", image_bytes(10000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        lab::DanteModule module(hostile_module(c.script));
        auto flasher = flasher_for(module, korvan::test::free_udp_port());
        Recorder recorder;
        recorder.attach(*flasher);
        EXPECT_EQ(error_of([&] { flasher->flash(image.string()); }), c.error);
        for (const auto& r : recorder.reports())
            EXPECT_NE(r.state, State::Done);
    }
}

// A module that stops making progress while it writes (a dot now and then,
// for ever) ends in an error at the step's time limit, and so does a cancel
// that waits for that write; in its download a cancel ends the step at once,
// with or without dots.
TEST(DanteFlasher, AModuleThatStopsMakingProgressEndsInBoundedTime) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::TempDir dir;
    const auto image = dir.write("fw.bin", image_bytes(10000));
    DanteTimeLimit limit;
    limit.base = 2s;
    limit.bytes_per_second = 10000;  // and one second for the image: 3 s in all
    EXPECT_EQ(limit.for_image(10000), 3s);
    struct Case {
        const char* phase;
        bool cancel;
    };
    for (const auto& c :
         std::vector<Case>{{"program", false}, {"program", true}, {"download", true}}) {
        SCOPED_TRACE(std::string(c.phase) + (c.cancel ? ", cancelled" : ""));
        auto settings = hostile_module("slow_dots.sh", c.phase);
        settings.dot_delay_us = 700000;  // a dot well within the telnet timeout, and again
        lab::DanteModule module(settings);
        auto flasher = flasher_for(module, korvan::test::free_udp_port());
        flasher->set_time_limit(limit);
        DanteFlasher* raw = flasher.get();
        const State cancel_in =
            std::string(c.phase) == "download" ? State::Downloading : State::Programming;
        flasher->set_progress_callback([&](State s, int, int, int, bool) {
            if (c.cancel && s == cancel_in)
                raw->cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        if (std::string(c.phase) == "download") {
            EXPECT_FALSE(flasher->flash(image.string()));
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        } else {
            EXPECT_EQ(error_of([&] { flasher->flash(image.string()); }),
                      "The Dante module did not finish within 3 s");
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_GE(took, 3s);
            EXPECT_LT(took, 5s);
        }
    }
}

// However many dots a module sends, the reports stay within the image.
TEST(DanteFlasher, AFloodOfDotsNeverTakesProgressPastTheTotal) {
    KORVAN_REQUIRE_NETNS();
    lab::DanteModule module(hostile_module("dot_flood.sh"));
    korvan::test::TempDir dir;
    const auto image = dir.write("fw.bin", image_bytes(10000));
    auto flasher = flasher_for(module, korvan::test::free_udp_port());
    Recorder recorder;
    recorder.attach(*flasher);
    EXPECT_TRUE(flasher->flash(image.string()));
    const auto reports = recorder.reports();
    EXPECT_GT(reports.size(), 1000u);  // the flood was there
    int last_progress = 0;
    for (const auto& r : reports) {
        EXPECT_LE(r.current, 10000);
        EXPECT_EQ(r.total, 10000);
        EXPECT_LE(r.progress, 1000);
        EXPECT_GE(r.progress, last_progress);
        last_progress = r.progress;
    }
}

// The texts with which a module tells of a failure, and its ordinary words.
TEST(DanteFlasher, ModuleOutputFindsTheLineThatTellsOfAFailure) {
    struct Case {
        std::vector<std::string> chunks;
        std::optional<std::string> failure;     // from feed()
        std::optional<std::string> unfinished;  // the line not ended
    };
    const std::string command = "netflash3 -p 69 tftp://10.0.0.1/\"error-fix.bin\" dnt\r\n";
    const std::vector<Case> cases = {
        {{"flash write FAI", "LED\r\n# "}, "flash write FAILED", std::nullopt},
        {{"netflash: tftp download error\n"}, "netflash: tftp download error", std::nullopt},
        {{"sh: netflash3: not found\r\n"}, "sh: netflash3: not found", std::nullopt},
        {{"....", "..flash write failed"}, std::nullopt, "......flash write failed"},
        {{"Erasing Flash\r\nWriting file to flash\r\n..........\r\n# "},
         std::nullopt,
         std::nullopt},
        {{"10000 bytes transferred\r\npart_mask: 0x1\r\nVerifying image\r\n"},
         std::nullopt,
         std::nullopt},
        // The shell's echo of the command is not the module's word.
        {{command, "netflash: starting tftp download of firmware\r\n"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks.front());
        dante::ModuleOutput output;
        output.start(command);
        std::optional<std::string> failure;
        for (const auto& chunk : c.chunks)
            if (auto line = output.feed(chunk); line && !failure)
                failure = line;
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(output.unfinished(), c.unfinished);
    }
    dante::ModuleOutput idle;
    EXPECT_EQ(idle.feed("cat: can't open 'x': No such file or directory\n"), std::nullopt);
}

TEST(DanteFlasher, CountdownReportsWholeSecondsAndCanBeCancelled) {
    // Nothing listens on the port: a flasher that got past the countdown
    // would fail to connect.
    const int port = korvan::test::free_tcp_port();
    korvan::test::TempDir dir;
    const auto image = dir.write("fw.bin", "x");
    DanteFlasher flasher("127.0.0.1", static_cast<unsigned>(port), "root", "pw", 0, 1000ms);
    // Set in milliseconds. 250 is less than a second, so the reports all show 0 whole seconds
    // left.
    flasher.m_delay_before = 250;
    std::vector<Report> reports;
    flasher.set_progress_callback([&](State s, int p, int c, int t, bool can) {
        reports.push_back({s, p, c, t, can});
    });
    EXPECT_TRUE(error_of([&] { flasher.flash(image.string()); }).starts_with("connect() failed"));
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& r : reports) {
        EXPECT_EQ(r.state, State::Waiting);
        EXPECT_EQ(r.progress, 0);
        EXPECT_TRUE(r.cancellable);
    }

    // The same flasher is used again after its failed connection. 2500 ms is reported as 2 whole
    // seconds, and cancelling at that first report makes flash() return false instead of going on
    // to the connection error.
    flasher.m_delay_before = 2500;
    reports.clear();
    flasher.set_progress_callback([&](State s, int p, int c, int t, bool can) {
        reports.push_back({s, p, c, t, can});
        flasher.cancel();
    });
    EXPECT_FALSE(flasher.flash(image.string()));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].progress, 2);
}

TEST(DanteFlasher, RefusesImagePathsTheShellWouldNotTakeLiterally) {
    korvan::test::TempDir dir;
    // The files really are created, so a refusal is due to the name and not to an unreadable
    // image. Nothing listens on the port either: a name that got through would end in a connect()
    // error instead.
    const std::vector<std::string> names = {
        "fw\".bin", "$(reboot).bin", "fw 1.bin",  "`reboot`.bin", "fw;reboot.bin", "fw'x.bin",
        "fw|x.bin", "fw&x.bin",      "fw\nx.bin", "fw\\x.bin",    "fw*.bin"};
    const int port = korvan::test::free_tcp_port();
    for (const auto& name : names) {
        const auto image = dir.write(name, "data");
        DanteFlasher flasher("127.0.0.1", static_cast<unsigned>(port), "root", "pw", 0, 1000ms);
        const std::string error = error_of([&] { flasher.flash(image.string()); });
        EXPECT_NE(error.find("cannot be sent to the Dante module"), std::string::npos)
            << name << ": " << error;
    }
    for (const std::string safe : {"fw_1.2-rc+3.bin", "FW,v%2@x.dnt"})
        EXPECT_TRUE(is_shell_safe_path("/tmp/cache/" + safe)) << safe;
    // A leading dash would be read as an option by the command, and an empty path would leave it
    // without its argument.
    EXPECT_FALSE(is_shell_safe_path("-rf"));
    EXPECT_FALSE(is_shell_safe_path(""));

    DanteFlasher flasher("127.0.0.1", static_cast<unsigned>(port), "root", "pw", 0, 1000ms);
    EXPECT_NE(error_of([&] {
                  flasher.flash((dir / "missing.bin").string());
              }).find("Cannot read the image file"),
              std::string::npos);
    const auto empty = dir.write("empty.bin", "");
    EXPECT_NE(error_of([&] { flasher.flash(empty.string()); }).find("is empty"), std::string::npos);
}

TEST(DanteFlasher, ATftpPortInUseFailsTheFlashBeforeTheModuleIsTold) {
    KORVAN_REQUIRE_NETNS();
    lab::DanteModule module(module_settings("bkn2"));
    korvan::test::TempDir dir;
    const auto image = dir.write("fw.bin", image_bytes(1000));
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int busy = ntohs(addr.sin_port);
    auto flasher = flasher_for(module, busy);
    const std::string error = error_of([&] { flasher->flash(image.string()); });
    ::close(fd);
    EXPECT_TRUE(error.starts_with("Cannot start the TFTP server on UDP port " +
                                  std::to_string(busy) + ": "))
        << error;
    // What to do follows on a line of its own, which the window translates.
    EXPECT_TRUE(
        error.ends_with(".\nAnother program (perhaps a TFTP server) uses this UDP port: "
                        "close it, then run the update again."))
        << error;
    for (const auto& command : module.commands())
        EXPECT_FALSE(command.starts_with("netflash")) << command;
}

// find_in_list() returns the index of the first list entry that occurs anywhere in the text and
// puts what follows the match into rest. In "..Completed." the dot comes earlier in the text, yet
// "Completed" is listed first, so the result is 0 and the rest is ".".
TEST(DanteFlasher, FindInListLetsTheListOrderDecide) {
    struct Case {
        std::string text;
        std::vector<std::string> list;
        int index;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"abc# def", {"# "}, 0, "def"},
        {"..Completed.", {"Completed", ".", "error"}, 0, "."},
        {"x.y", {"Completed", ".", "error"}, 1, "y"},
        {"Login incorrect\n# ", {"Login incorrect", "# "}, 0, "\n# "},
        {"anything", {"", "x"}, 0, "anything"},
        {"nothing here", {"# ", "."}, -1, "unchanged"},
    };
    for (const auto& c : cases) {
        // A marker value: without a match the function returns -1 and must leave rest as it was.
        // An empty list entry does match, at the start, and leaves the whole text as rest.
        std::string rest = "unchanged";
        EXPECT_EQ(find_in_list(c.text, c.list, rest), c.index) << c.text;
        EXPECT_EQ(rest, c.rest) << c.text;
    }
}

TEST(DanteFlasher, LocalAddressTowardsAHost) {
    KORVAN_REQUIRE_NETNS();
    EXPECT_EQ(get_local_ip_for_remote_host("127.0.0.1", 23), "127.0.0.1");
    testing::internal::CaptureStderr();
    // Names under .invalid are reserved never to resolve, so the lookup fails on any network. The
    // caller sees an empty string, not an exception.
    EXPECT_EQ(get_local_ip_for_remote_host("no-such-host.invalid", 23), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gethostbyname failed for no-such-host.invalid\n");
}

TEST(DanteFlasher, PlatformTableIsConsistent) {
    std::set<std::string_view> texts, names;
    for (const auto& p : dante::kPlatforms) {
        // insert() reports false in second when the value is already in the set, which exposes a
        // duplicate row.
        EXPECT_TRUE(texts.insert(p.uname_text).second) << p.uname_text;
        EXPECT_TRUE(names.insert(p.name).second) << p.name;
        EXPECT_TRUE(p.web_page.starts_with("/")) << p.web_page;
        // No text may hold another, or the list order would hide a platform.
        for (const auto& q : dante::kPlatforms)
            if (&p != &q) {
                EXPECT_EQ(p.uname_text.find(q.uname_text), std::string_view::npos);
            }
    }
    // Pins the second row to netflash4, so reordering the table shows up here.
    EXPECT_EQ(dante::kPlatforms[1].command, dante::FlashCommand::Netflash4);
}

}  // namespace

namespace {

// Through the program's share, the module gets its image and the port is
// closed once the step is over; a second copy of the same image beside it is
// not what the server hands out under another name.
TEST(DanteFlasher, TheSharedTftpPortIsOpenOnlyWhileTheStepRuns) {
    KORVAN_REQUIRE_NETNS();
    lab::DanteModule module(module_settings("bkn3"));
    korvan::test::TempDir dir;
    const std::string data = image_bytes(200000);
    const fs::path image = dir.write("cache/fw_1.2.bin", data);
    const int tftp_port = korvan::test::free_udp_port();
    auto share = std::make_shared<TftpShare>();
    auto flasher = flasher_for(module, tftp_port);
    flasher->use_tftp_share(share);
    korvan::test::LogCapture log;
    testing::internal::CaptureStdout();
    const bool result = flasher->flash(image.string());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result);
    EXPECT_TRUE(korvan::test::read_file(module.received_image()) == data);
    EXPECT_FALSE(share->serving(static_cast<uint16_t>(tftp_port)));
    EXPECT_NE(log.text().find("TFTP offers " + fs::absolute(image).string() + " to 127.0.0.1 only"),
              std::string::npos)
        << log.text();
}

// An mDNS name is the module's own claim; only discovery, which checks it,
// turns it into an address. The flasher refuses to look it up itself.
TEST(DanteFlasher, AnMdnsNameIsNeverLookedUpByTheFlasher) {
    for (const char* host : {"dante-a16.local", "dante-a16.local.", "DANTE.LOCAL", "local"}) {
        DanteFlasher flasher(host, 23, "root", kPassword, 0, 1000ms);
        const std::string error = error_of([&] { flasher.connect(); });
        EXPECT_NE(error.find("is an mDNS name"), std::string::npos) << host << ": " << error;
    }
    EXPECT_FALSE(is_mdns_name("dante.example.com"));
    EXPECT_FALSE(is_mdns_name("notlocal"));
    EXPECT_FALSE(is_mdns_name("127.0.0.1"));
}

}  // namespace
