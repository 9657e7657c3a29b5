// KorvanUpdaterLab: the updater as the user knows it, with the device lab
// plugged in instead of hardware: the virtual Korvan device (command line and
// STM32 bootloader on interface A, SPI flash on interface B), the lab's Dante
// module on loopback where busybox is installed, and the lab catalog as the
// built-in catalog. Nothing is announced on the network.
//
// --time-model: the virtual FT2232H moves bytes and bit-bang samples at the
// speed of a real chip (wire time, USB packets, latency timer, FIFOs), so an
// update takes as long as on hardware. Every other option is the program's.
//
// Built as KorvanUpdaterLabUsb (KORVAN_LAB_OVER_USB), the program reaches the
// same lab device the way the product reaches a real one: through the usb
// backend, Debian's libftdi1 and libusb, with the chip emulated below libusb
// in a umockdev testbed (lab/usb). It starts itself again under umockdev's
// preload library when it was started without it.
#include <wx/debug.h>
#include <wx/log.h>

#include <clocale>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lab/dante/dante_module.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/lab_device.h"
#include "lab/korvan_lab/version_record.h"
#include "lab/replay/d2xx_replay.h"
#include "lab/replay/dante_replay.h"
#include "lab/replay/mdns_replay.h"
#include "session/session_record.h"
#include "wizard/command_line.h"
#include "wizard/translations.h"
#ifdef KORVAN_LAB_OVER_USB
#include "lab/usb/plugged_ft2232h.h"
#include "lab/usb/umockdev_preload.h"
#endif

namespace {

// The Dante module on the catalog's loopback port, or none where it cannot
// run; the wizard then reports the Dante connection missing, as for a device
// without network.
std::unique_ptr<lab::DanteModule> start_dante_module() {
    lab::DanteModule::Settings settings;
    settings.port = korvan::lab::LAB_DANTE_TELNET_PORT;
    settings.username = korvan::lab::LAB_DANTE_USERNAME;
    settings.password = korvan::lab::LAB_DANTE_PASSWORD;
    try {
        auto module = std::make_unique<lab::DanteModule>(settings);
        std::cout << "lab: Dante module listening on 127.0.0.1:" << module->port() << std::endl;
        return module;
    } catch (const std::exception& e) {
        std::cout << "lab: no Dante module (" << e.what()
                  << "); the Dante connection will be missing" << std::endl;
        return nullptr;
    }
}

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
    std::optional<lab_replay::D2xxReplay> d2xx;
    std::optional<lab_replay::DanteReplay> dante;
    std::optional<lab_replay::MdnsReplay> mdns;
    try {
        d2xx.emplace(lines);
        dante.emplace(lines);
        mdns.emplace(lines);
    } catch (const std::exception& e) {
        std::cerr << argv0 << ": --replay: " << e.what() << std::endl;
        return 1;
    }
    std::cout << "lab: replaying " << file << std::endl;
    d2xx->install();
    const int code = korvan::app::run_wizard(argv0, korvan::lab::lab_root_catalog_text(), options,
                                             {{"lab", korvan::lab::lab_catalog_public_key()}});
    d2xx->uninstall();
    if (const std::string where = d2xx->divergence(); !where.empty())
        std::cerr << "replay: the program left the recording at " << where << std::endl;
    for (const std::string& difference : dante->differences())
        std::cerr << "replay: " << difference << std::endl;
    return code;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KORVAN_LAB_OVER_USB
    korvan::usb_lab::run_under_umockdev_preload(argv);
#endif
    std::setlocale(LC_ALL, "");
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    // The lab's own option is taken out before the program reads its command line.
    korvan::lab::KorvanDeviceOptions lab_options;
    std::string replay;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--time-model") == 0)
            lab_options.time_model = true;
        else if (std::strcmp(argv[i], "--replay") == 0 && i + 1 < argc)
            replay = argv[++i];
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    korvan::app::use_translations();
    korvan::app::StartOptions options;
    if (const auto exit_code = korvan::app::handle_command_line(argc, argv, options))
        return *exit_code;
    if (!replay.empty())
        return replay_wizard(argv[0], replay, options);
    // The device reports what its flash holds; its Dante module what it wrote whole.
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
    dante = start_dante_module();
    // The built-in catalog includes the lab catalog as the build signed it,
    // with the lab's key, which only this build trusts.
    return korvan::app::run_wizard(argv[0], korvan::lab::lab_root_catalog_text(), options,
                                   {{"lab", korvan::lab::lab_catalog_public_key()}});
}
