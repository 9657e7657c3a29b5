// korvan-update-lab: korvan-update with the device lab plugged in instead of
// hardware: one or more virtual Korvan devices (each with its own USB
// locations), the lab's Dante module on loopback where busybox is installed,
// and the lab catalog as the built-in catalog.
//
// Built as korvan-update-lab-usb (KORVAN_LAB_OVER_USB), the program reaches
// the lab devices the way the product reaches real ones: through the usb
// backend, Debian's libftdi1 and libusb, with the chips emulated below libusb
// in a umockdev testbed (lab/usb), device k on bus 1 port k.
//
// The lab keeps its files (its signed catalog, the Dante modules' folders) in
// a folder of its own in the user's private temporary folder, and clears
// what killed lab programs left there. Its catalog names the ports it picked.
#include <CLI/CLI.hpp>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "d2xx/d2xx.h"
#include "host/device_lock.h"
#include "host/user_language.h"
#include "lab/dante/dante_module.h"
#include "lab/dante/module_announcer.h"
#include "lab/dante/unanswered_port.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/lab_device.h"
#include "lab/korvan_lab/version_record.h"
#include "lab/program/id_faults.h"
#include "lab/program/lab_dante.h"
#include "lab/program/replay_peers.h"
#include "lab/replay/d2xx_replay.h"
#include "lab/replay/dante_replay.h"
#include "lab/replay/mdns_replay.h"
#include "lab/replay/timeline.h"
#include "lab/run_folder/run_folder.h"
#include "lab/spi_flash/spi_flash_pins.h"
#include "session/session_record.h"
#include "update/update_session.h"
#ifdef KORVAN_LAB_OVER_USB
#include "lab/usb/plugged_ft2232h.h"
#include "lab/usb/umockdev_preload.h"
#endif

namespace {

// The FPGA's SPI flash pins, telling `pulled` once the flash has programmed
// `pages` pages: the update is then well into writing the image.
class WatchedFlashPins : public d2xx_virtual::PinPeer {
public:
    WatchedFlashPins(std::shared_ptr<korvan::lab::SpiNorFlash> flash, std::uint64_t pages,
                     std::function<void()> pulled)
        : m_pins(std::move(flash)), m_pages(pages), m_pulled(std::move(pulled)) {}
    uint8_t on_sample(uint8_t outputs, uint8_t direction) override {
        const uint8_t levels = m_pins.on_sample(outputs, direction);
        watch();
        return levels;
    }
    void on_samples(std::span<const uint8_t> bytes, uint8_t direction, uint8_t* inputs_after,
                    d2xx_virtual::SampleRun& run) override {
        m_pins.on_samples(bytes, direction, inputs_after, run);
        watch();
    }

private:
    void watch() {
        if (m_pulled && m_pins.flash().stats().pages_programmed >= m_pages)
            std::exchange(m_pulled, nullptr)();
    }

    korvan::lab::SpiFlashPins m_pins;
    std::uint64_t m_pages;
    std::function<void()> m_pulled;
};

// Pulls a lab device's cable on request, from a thread of its own
// (never from inside the chip's call that noticed the moment).
class CablePuller {
public:
    explicit CablePuller(korvan::lab::KorvanDevice& device)
        : m_thread([this, &device] {
              std::unique_lock lock(m_mutex);
              m_cv.wait(lock, [this] { return m_pull || m_stop; });
              if (m_pull)
                  device.unplug();
          }) {}
    ~CablePuller() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void pull() {
        {
            std::lock_guard lock(m_mutex);
            m_pull = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_pull = false;
    bool m_stop = false;
    std::thread m_thread;
};

struct Lab {
    int devices = 1;
    int fault_device = 1;  // the device --lab-fault gets in the way of
    bool time_model = false;
    bool sequential = false;   // every component alone, whatever the catalog allows
    std::string state;         // where the devices keep their flash between runs
    std::string dante_steps;   // where the Dante module shows its step (and a test holds it)
    std::string lab_log_path;  // where the lab says what it set up
    std::optional<std::ofstream> lab_log;
    // The lab's own folder; it outlives the modules that keep their files there.
    std::optional<lab::LabRunFolder> folder;
    std::optional<lab::UnansweredPort> unanswered;  // the catalog's port without a module
    std::string dante_fault = "none";               // how the first device's Dante module fails
    bool stm32_disturbed = false;                   // a cell of the first device's STM32 flips once
    std::vector<korvan::lab::LabDevice> plugged;
    // Each device's own Dante module. One device's module listens on
    // 127.0.0.1 at the port the catalog names. In a rack of several, device
    // k's module listens on 127.0.0.<k> at that same port and announces
    // itself by mDNS as korvan-dante-<k>.local, as real modules each have an
    // address and a name of their own; nothing in a device's identification
    // names its module.
    std::vector<std::unique_ptr<lab::DanteModule>> dante;
    std::optional<lab::ModuleAnnouncer> announcer;
#ifdef KORVAN_LAB_OVER_USB
    std::unique_ptr<korvan::usb_lab::UsbBus> bus;
    std::vector<std::unique_ptr<korvan::usb_lab::PluggedFt2232h>> usb;
#endif
    // What a user's machine puts in the way of the first device.
    std::string fault;
    std::unique_ptr<CablePuller> puller;
    FT_HANDLE held = nullptr;  // the interface "another program" holds

    std::filesystem::path device_dir(std::size_t k) const {
        return std::filesystem::path(state) / ("device-" + std::to_string(k + 1));
    }
    // Where device k's Dante module keeps the image it wrote whole.
    std::filesystem::path dante_dir(std::size_t k) const {
        return k == 0 ? std::filesystem::path(state) / "dante" : device_dir(k) / "dante";
    }
    // Device k's Dante module's firmware: the image it wrote whole (in this
    // run or, kept under --lab-state, an earlier one), else its factory version.
    std::string dante_version(std::size_t k) const {
        std::filesystem::path image;
        if (k < dante.size() && dante[k])
            image = dante[k]->flashed_image();
        else if (!state.empty())
            image = dante_dir(k) / "flashed.bin";
        if (!image.empty())
            if (auto version = korvan::lab::file_version(image))
                return *version;
        return korvan::lab::LAB_DANTE_FACTORY_VERSION;
    }
    ~Lab() {
        if (held)
            FT_Close(held);
        puller.reset();
    }
};

// Where device k's module of a rack listens, and the name it announces.
std::string module_address(std::size_t k) {
    return "127.0.0." + std::to_string(k + 1);
}
std::string module_label(std::size_t k) {
    return "korvan-dante-" + std::to_string(k + 1);
}

// Announces every module of a rack by mDNS; a rack whose modules cannot be
// announced keeps them unfound, which the update reports as missing.
void announce_modules(Lab& lab) {
    std::vector<lab::ModuleAnnouncer::Module> modules;
    for (std::size_t k = 0; k < lab.dante.size(); ++k)
        if (lab.dante[k])
            modules.push_back({module_label(k) + ".local",
                               lab.dante[k]->address(),
                               lab.dante[k]->port(),
                               {korvan::lab::LAB_DANTE_TXT_MAKER, korvan::lab::LAB_DANTE_TXT_MODEL,
                                korvan::lab::lab_dante_txt_lab(lab.dante[k]->port())}});
    if (modules.empty())
        return;
    try {
        const int port = modules.front().port;
        lab.announcer.emplace(korvan::lab::lab_dante_service(port), std::move(modules));
        if (lab.lab_log)
            *lab.lab_log << "dante modules announced by mDNS on loopback" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "lab: " << e.what() << std::endl;
    }
}

// Device k's Dante module, or none where it cannot run (no busybox).
std::unique_ptr<lab::DanteModule> start_dante_module(Lab& lab, std::size_t k) {
    lab::DanteModule::Settings settings;
    settings.parent_dir = lab.folder->path();
    // The first device's module shows its step in the folder itself, each
    // other one in its sub-folder device-<n>.
    if (k == 0)
        settings.fault = lab.dante_fault;
    if (!lab.dante_steps.empty()) {
        settings.step_dir =
            k == 0 ? std::filesystem::path(lab.dante_steps)
                   : std::filesystem::path(lab.dante_steps) / ("device-" + std::to_string(k + 1));
        std::filesystem::create_directories(settings.step_dir);
    }
    if (!lab.state.empty()) {
        std::filesystem::create_directories(lab.dante_dir(k));
        settings.flash_dir = lab.dante_dir(k);
    }
    if (lab.devices > 1) {
        settings.address = module_address(k);
        settings.device_name = module_label(k);
        if (k > 0 && !lab.dante.empty() && lab.dante.front())
            settings.port = lab.dante.front()->port();
    }
    return korvan::lab::start_lab_dante_module(settings, lab.time_model,
                                               lab.lab_log ? &*lab.lab_log : nullptr, std::cerr);
}

// The device's new firmware does not start: whatever is written to it, it
// keeps reporting the versions it reported first.
void keep_old_versions(korvan::lab::LabDevice& device) {
    struct First {
        std::mutex mutex;
        std::optional<nlohmann::json> record;
    };
    korvan::lab::CliOptions cli = device.device->cli().options();
    cli.id_source = [inner = std::move(cli.id_source),
                     first = std::make_shared<First>()]() -> std::optional<nlohmann::json> {
        std::optional<nlohmann::json> record = inner ? inner() : std::nullopt;
        if (!record || !record->is_object())
            return record;
        std::lock_guard lock(first->mutex);
        if (!first->record) {
            first->record = record;
            return record;
        }
        for (const auto& [key, value] : first->record->items())
            if (value.is_object() && value.contains("fw") && record->contains(key))
                (*record)[key]["fw"] = value["fw"];
        return record;
    };
    device.device->cli().set_options(std::move(cli));
}

void plug_in(Lab& lab, std::string& catalog) {
    lab.folder.emplace();
    if (!lab.lab_log_path.empty())
        lab.lab_log.emplace(lab.lab_log_path, std::ios::trunc);
    for (int k = 0; k < lab.devices; ++k) {
        const auto index = static_cast<std::size_t>(k);
        lab.dante.push_back(start_dante_module(lab, index));
        korvan::lab::KorvanDeviceOptions options;
        options.time_model = lab.time_model;
        options.base_location = 0x00002100 + static_cast<uint32_t>(k) * 0x100;
        options.serial = "FT5KORV" + std::to_string(k + 1);
        korvan::lab::Stm32Options stm32;
        if (k == 0 && lab.stm32_disturbed)
            stm32.corrupt_write_at = 0x08000400;  // the second KiB of its flash
        lab.plugged.push_back(korvan::lab::make_truthful_lab_device(
            options, [&lab, index] { return lab.dante_version(index); }, stm32));
        // The memories live in files from the start: a killed program leaves
        // them as far as it got.
        if (!lab.state.empty())
            korvan::lab::keep_memories_in(lab.plugged.back(), lab.device_dir(index));
    }
    if (lab.devices > 1)
        announce_modules(lab);
    // Programs that share the state folder share its devices, and so their
    // update locks.
    if (!lab.state.empty())
        korvan::host::set_device_lock_folder(std::filesystem::path(lab.state) / "locks");
    // The catalog names the first module's port; without one, a port that
    // nobody answers on, so the Dante connection is missing.
    int telnet_port = 0;
    if (!lab.dante.empty() && lab.dante.front())
        telnet_port = lab.dante.front()->port();
    else
        telnet_port = lab.unanswered.emplace().port();
    catalog = korvan::lab::write_signed_lab_catalog(lab.folder->path(),
                                                    {telnet_port, 0, lab.devices > 1});
#ifdef KORVAN_LAB_OVER_USB
    lab.bus = std::make_unique<korvan::usb_lab::UsbBus>();
    for (std::size_t k = 0; k < lab.plugged.size(); ++k) {
        korvan::usb_lab::Ft2232hOptions usb;
        usb.ports = {static_cast<uint8_t>(k + 1)};
        usb.address = static_cast<uint8_t>(k + 2);
        usb.serial = "FT5KORV" + std::to_string(k + 1);  // as the virtual chip lists it
        lab.usb.push_back(std::make_unique<korvan::usb_lab::PluggedFt2232h>(
            *lab.bus, lab.plugged[k].device->shared_chip(), usb));
    }
#endif
    const auto faulty = static_cast<std::size_t>(lab.fault_device - 1);
    if (!lab.fault.empty() && faulty < lab.plugged.size()) {
        auto& first = lab.plugged[faulty];
        auto& chip = first.device->chip();
        if (lab.fault == "busy-a" || lab.fault == "busy-b") {
            const auto& iface = chip.interface(lab.fault == "busy-a" ? 0 : 1);
            const uintptr_t location = iface.layout().location_id;
            if (FT_OpenEx(reinterpret_cast<void*>(location), FT_OPEN_BY_LOCATION, &lab.held) !=
                FT_OK)
                std::cerr << "lab: cannot hold the interface" << std::endl;
        } else if (lab.fault == "no-access") {
            for (std::size_t i = 0; i < chip.interface_count(); ++i) {
                auto faults = chip.interface(i).faults();
                faults.no_access = true;
                chip.interface(i).set_faults(faults);
            }
        } else if (korvan::lab::is_id_fault(lab.fault)) {
            korvan::lab::CliOptions cli = first.device->cli().options();
            korvan::lab::apply_id_fault(lab.fault, korvan::lab::lab_id_record(), cli);
            first.device->cli().set_options(std::move(cli));
        } else if (lab.fault == "old-version-after-update") {
            keep_old_versions(first);
        } else if (lab.fault == "unplug-during-fpga") {
            lab.puller = std::make_unique<CablePuller>(*first.device);
            first.device->set_pin_peer(std::make_shared<WatchedFlashPins>(
                first.spi_flash, 8, [puller = lab.puller.get()] { puller->pull(); }));
        }
    }
}

// The lab's fault names with the identification faults after them.
std::vector<std::string> with_id_faults(std::vector<std::string> faults) {
    const auto& id = korvan::lab::id_fault_names();
    faults.insert(faults.end(), id.begin(), id.end());
    return faults;
}

// --replay FILE [--explain]: the program runs against a recording instead of
// the lab's devices. Taken out of the command line before it is read.
struct ReplayRequest {
    std::string file;
    bool explain = false;
    std::vector<std::string> args;  // the rest of the command line
};

std::optional<ReplayRequest> replay_request(int argc, char** argv) {
    ReplayRequest request;
    bool found = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--replay" && i + 1 < argc) {
            request.file = argv[++i];
            found = true;
        } else if (arg.rfind("--replay=", 0) == 0) {
            request.file = arg.substr(9);
            found = true;
        } else if (arg == "--explain") {
            request.explain = true;
        } else {
            request.args.push_back(arg);
        }
    }
    if (!found)
        return std::nullopt;
    return request;
}

bool names_a_command(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "devices" || a == "versions" || a == "update" || a == "history")
            return true;
    return false;
}

// The recorded command line, without its --record.
std::vector<std::string> recorded_args(const nlohmann::json& header) {
    std::vector<std::string> args;
    const nlohmann::json list = header.value("args", nlohmann::json::array());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string arg = list[i].get<std::string>();
        if (arg == "--record") {
            ++i;
            continue;
        }
        if (arg.rfind("--record=", 0) == 0)
            continue;
        args.push_back(arg);
    }
    return args;
}

int replay_main(const ReplayRequest& request, const char* program, korvan::cli::Face face) {
    std::vector<nlohmann::json> lines;
    try {
        lines = session_record::read_session(request.file);
    } catch (const std::exception& e) {
        std::cerr << program << ": --replay: " << e.what() << std::endl;
        return 2;
    }
    if (request.explain) {
        lab_replay::explain(lines, std::cout);
        return 0;
    }
    std::vector<std::string> args = request.args;
    if (!names_a_command(args)) {
        const std::vector<std::string> recorded = recorded_args(lines.front());
        args.insert(args.end(), recorded.begin(), recorded.end());
    }
    std::vector<char*> argv{const_cast<char*>(program)};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto started = std::chrono::steady_clock::now();
    std::optional<korvan::lab::ReplayPeers> peers;
    try {
        peers.emplace(lines);
    } catch (const std::exception& e) {
        std::cerr << program << ": --replay: " << e.what() << std::endl;
        return 1;
    }
    face.before_run = [&](std::string& catalog) { catalog = peers->write_catalog(); };
    peers->install();
    const int code = korvan::cli::run(static_cast<int>(argv.size() - 1), argv.data(), face);
    peers->uninstall();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int recorded_code = -1;
    if (lines.back().value("k", "") == "end")
        recorded_code = lines.back().value("exit_code", -1);
    bool same = recorded_code == code;
    for (const std::string& difference : peers->differences()) {
        std::cerr << "replay: " << difference << std::endl;
        same = false;
    }
    char figure[64];
    std::snprintf(figure, sizeof figure, "%.2f", seconds);
    if (same)
        std::cerr << "replay: ended as recorded (exit code " << code << ") in " << figure << " s"
                  << std::endl;
    else
        std::cerr << "replay: ended with exit code " << code << " where the recording ended with "
                  << recorded_code << " (" << figure << " s)" << std::endl;
    return code;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KORVAN_LAB_OVER_USB
    korvan::usb_lab::run_under_umockdev_preload(argv);
#endif
    korvan::host::use_user_language();
    Lab lab;
    korvan::cli::Face face;
#ifdef KORVAN_LAB_OVER_USB
    face.program = "korvan-update-lab-usb";
#else
    face.program = "korvan-update-lab";
#endif
    // The lab catalog, signed with the lab's key, which only the lab
    // programs trust, is written once the lab has picked its ports.
    face.trusted_keys = {{"lab", korvan::lab::lab_catalog_public_key()}};
    face.extend = [&lab](CLI::App& app) {
        app.add_option("--lab-devices", lab.devices,
                       "how many lab devices are plugged in (with more than one, each Dante "
                       "module listens at 127.0.0.<k> and announces itself by mDNS on loopback "
                       "as korvan-dante-<k>.local; pair them with --rack)")
            ->check(CLI::Range(0, 16));
        app.add_flag("--time-model", lab.time_model,
                     "the lab devices answer at the speed of real hardware");
        app.add_flag("--lab-sequential", lab.sequential,
                     "program the components one after the other even where the catalog lets "
                     "them run together (for benchmarks)");
        app.add_option(
               "--lab-fault", lab.fault,
               "what gets in the way of a lab device (--lab-fault-device): busy-a, busy-b (another "
               "program holds that interface), no-access (its device node is not the "
               "user's), unplug-during-fpga (its cable is pulled while the FPGA's flash "
               "is written), old-version-after-update (its new firmware does not start: it "
               "keeps reporting the versions it had)" +
                   std::string(korvan::lab::id_fault_help()))
            ->check(
                CLI::IsMember(with_id_faults({"busy-a", "busy-b", "no-access", "unplug-during-fpga",
                                              "old-version-after-update"})));
        app.add_option("--lab-fault-device", lab.fault_device,
                       "the lab device --lab-fault gets in the way of (1 for the first)")
            ->check(CLI::Range(1, 16));
        app.add_option("--lab-state", lab.state,
                       "a folder where the lab devices keep their memories: every write lands "
                       "there at once, so they last from one run to the next and a killed "
                       "program leaves them as far as it got");
        app.add_option("--lab-log", lab.lab_log_path,
                       "a file where the lab writes what it set up (each Dante module's port "
                       "and pace)");
        app.add_option("--lab-dante-fault", lab.dante_fault,
                       "how the first lab device's Dante module fails: download_error (its "
                       "netflash download fails), close_mid_flash (it hangs up after the "
                       "download)")
            ->check(CLI::IsMember({"none", "download_error", "close_mid_flash"}));
        app.add_flag("--lab-stm32-disturbed", lab.stm32_disturbed,
                     "a cell of the first lab device's STM32 flash flips as it is first "
                     "written, so that the checksum differs and the block is repaired");
        app.add_option("--lab-dante-steps", lab.dante_steps,
                       "a folder where the lab's Dante module shows the netflash step it is in, "
                       "and stays in a step while a file hold-<step> is there (the modules "
                       "of further devices in its sub-folders device-2, device-3, ...)");
    };
    face.prepare_session = [&lab](korvan::update::UpdateSession& session) {
        session.set_sequential(lab.sequential);
    };
    if (const auto replay = replay_request(argc, argv)) {
        // The devices, the Dante module and the network are the recording's.
        return replay_main(*replay, argv[0], face);
    }
    face.extend = [extend = face.extend](CLI::App& app) {
        extend(app);
        // Taken out before the command line is read (replay_request); here
        // for --help.
        app.add_option("--replay",
                       "run against a session recording (--record) instead of "
                       "the lab's devices; without a command, the recorded one")
            ->option_text("FILE");
        app.add_flag("--explain")->description("with --replay: print the recording as a timeline");
    };
    face.before_run = [&lab](std::string& catalog) { plug_in(lab, catalog); };
    const int code = korvan::cli::run(argc, argv, face);
    return code;
}
