// KorvanUpdaterLab: the updater as the user knows it, with the device lab
// plugged in instead of hardware: the virtual Korvan device (command line and
// STM32 bootloader on interface A, SPI flash on interface B), the lab's Dante
// module on loopback where busybox is installed, and the lab catalog as the
// built-in catalog. Nothing is announced on the network.
//
// --time-model: the virtual FT2232H moves bytes and bit-bang samples at the
// speed of a real chip (wire time, USB packets, latency timer, FIFOs) and the
// Dante module checks and writes an image as slowly as a real one, so an
// update takes as long as on hardware. --lab-log=FILE: the lab writes what it
// set up there (the Dante module's port and pace). Every other option is the
// program's.
//
// The lab keeps its files (its signed catalog, the Dante module's folder) in
// a folder of its own in the user's private temporary folder, and clears
// what killed lab programs left there.
//
// Built as KorvanUpdaterLabUsb (KORVAN_LAB_OVER_USB), the program reaches the
// same lab device the way the product reaches a real one: through the usb
// backend, Debian's libftdi1 and libusb, with the chip emulated below libusb
// in a umockdev testbed (lab/usb). It starts itself again under umockdev's
// preload library when it was started without it.
#include <wx/debug.h>
#include <wx/log.h>

#include <clocale>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/signal_thread.h"
#include "host/user_language.h"
#include "lab/dante/dante_module.h"
#include "lab/dante/unanswered_port.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/lab_device.h"
#include "lab/korvan_lab/version_record.h"
#include "lab/program/lab_dante.h"
#include "lab/program/replay_peers.h"
#include "lab/replay/d2xx_replay.h"
#include "lab/replay/dante_replay.h"
#include "lab/replay/mdns_replay.h"
#include "lab/run_folder/run_folder.h"
#include "session/session_record.h"
#include "wizard/command_line.h"
#include "wizard/translations.h"
#ifdef KORVAN_LAB_OVER_USB
#include "lab/usb/plugged_ft2232h.h"
#include "lab/usb/umockdev_preload.h"
#endif

namespace {

// --replay FILE: the wizard against a session recording instead of the lab's
// device and Dante module.
int replay_wizard(const char* argv0, const std::string& file,
                  const korvan::app::StartOptions& options) {
    std::vector<nlohmann::json> lines;
    try {
        lines = session_record::read_session(file);
    } catch (const std::exception& e) {
        std::cerr << argv0 << ": --replay: " << e.what() << std::endl;
        return korvan::app::EXIT_USAGE;
    }
    std::optional<korvan::lab::ReplayPeers> peers;
    std::string root_catalog;
    try {
        peers.emplace(lines);
        std::cout << "lab: replaying " << file << std::endl;
        root_catalog = peers->write_catalog();
    } catch (const std::exception& e) {
        std::cerr << argv0 << ": --replay: " << e.what() << std::endl;
        return 1;
    }
    peers->install();
    const int code = korvan::app::run_wizard(argv0, root_catalog, options,
                                             {{"lab", korvan::lab::lab_catalog_public_key()}});
    peers->uninstall();
    for (const std::string& difference : peers->differences())
        std::cerr << "replay: " << difference << std::endl;
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: the wizard takes these signals on a thread
    // of its own.
    korvan::host::block_interrupts();
#ifdef KORVAN_LAB_OVER_USB
    korvan::usb_lab::run_under_umockdev_preload(argv);
#endif
    korvan::host::use_user_language();
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    // The lab's log file and a recording to replay are taken out before the
    // program reads its command line.
    std::optional<std::ofstream> lab_log;
    std::string replay;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.rfind("--lab-log=", 0) == 0)
            lab_log.emplace(std::string(arg.substr(10)), std::ios::trunc);
        else if (arg == "--replay" && i + 1 < argc)
            replay = argv[++i];
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    korvan::app::use_translations();
    // The lab's own option, read and listed by --help with the program's.
    korvan::lab::KorvanDeviceOptions lab_options;
    const std::vector<korvan::app::ExtraSwitch> lab_switches = {
        {"time-model",
         "lab: the virtual device moves bytes at the speed of real hardware (wire time, USB "
         "packets, latency timer), so an update takes as long as on a real device"}};
    std::vector<std::string> found;
    korvan::app::StartOptions options;
    if (const auto exit_code =
            korvan::app::handle_command_line(argc, argv, options, lab_switches, &found))
        return *exit_code;
    lab_options.time_model = !found.empty();
    if (!replay.empty())
        return replay_wizard(argv[0], replay, options);
    // The device reports what its flash holds; its Dante module what it wrote whole.
    // The lab's folder outlives the module that keeps its files there.
    std::optional<lab::LabRunFolder> folder;
    std::optional<lab::UnansweredPort> unanswered;
    std::unique_ptr<lab::DanteModule> dante;
    const korvan::lab::LabDevice device =
        korvan::lab::make_truthful_lab_device(lab_options, [&dante]() -> std::string {
            if (dante)
                if (auto version = korvan::lab::file_version(dante->flashed_image()))
                    return *version;
            return korvan::lab::LAB_DANTE_FACTORY_VERSION;
        });
    if (lab_options.time_model)
        std::cout << "lab: time model on, the device answers at the speed of real hardware"
                  << std::endl;
#ifdef KORVAN_LAB_OVER_USB
    // Bus 1, port 1: the usb backend gives its interfaces the location ids
    // 0x01100001 (A) and 0x01100002 (B).
    korvan::usb_lab::UsbBus usb_bus;
    const korvan::usb_lab::PluggedFt2232h usb_chip(usb_bus, device.device->shared_chip());
    std::cout << "lab: " << korvan::lab::LAB_MODEL
              << " plugged in (FT2232H emulated on USB bus 1 port 1 below libusb, in the umockdev "
                 "testbed "
              << usb_bus.root_dir()
              << "; reached through libftdi1 and libusb: loc:01100001, loc:01100002)" << std::endl;
#else
    std::cout << "lab: " << korvan::lab::LAB_MODEL << " plugged in (virtual FT2232H, "
              << device.device->location_key('A') << ", " << device.device->location_key('B') << ")"
              << std::endl;
#endif
    std::string root_catalog;
    try {
        folder.emplace();
        lab::DanteModule::Settings settings;
        settings.parent_dir = folder->path();
        // Without a module the wizard reports the Dante connection missing,
        // as for a device without network.
        dante = korvan::lab::start_lab_dante_module(settings, lab_options.time_model,
                                                    lab_log ? &*lab_log : nullptr, std::cout);
        if (dante)
            std::cout << "lab: Dante module listening on 127.0.0.1:" << dante->port() << std::endl;
        else
            unanswered.emplace();
        // The built-in catalog includes the lab catalog naming the ports
        // picked, signed with the lab's key, which only this build trusts.
        root_catalog = korvan::lab::write_signed_lab_catalog(
            folder->path(), {dante ? dante->port() : unanswered->port(), 0});
    } catch (const std::exception& e) {
        std::cerr << "lab: cannot set up the lab: " << e.what() << std::endl;
        return 1;
    }
    return korvan::app::run_wizard(argv[0], root_catalog, options,
                                   {{"lab", korvan::lab::lab_catalog_public_key()}});
}
