// korvan-update-lab: korvan-update with the device lab plugged in instead of
// hardware: one or more virtual Korvan devices (each with its own USB
// locations), the lab's Dante module on loopback where busybox is installed,
// and the lab catalog as the built-in catalog.
//
// Built as korvan-update-lab-usb (KORVAN_LAB_OVER_USB), the program reaches
// the lab devices the way the product reaches real ones: through the usb
// backend, Debian's libftdi1 and libusb, with the chips emulated below libusb
// in a umockdev testbed (lab/usb), device k on bus 1 port k.
#include <CLI/CLI.hpp>

#include <clocale>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "cli/cli.h"
#include "lab/dante/dante_module.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/lab_device.h"
#include "lab/korvan_lab/version_record.h"
#ifdef KORVAN_LAB_OVER_USB
#include "lab/usb/plugged_ft2232h.h"
#include "lab/usb/umockdev_preload.h"
#endif

namespace {

struct Lab {
    int devices = 1;
    bool time_model = false;
    std::string state;  // where the devices keep their flash between runs
    std::vector<korvan::lab::LabDevice> plugged;
    std::unique_ptr<lab::DanteModule> dante;
#ifdef KORVAN_LAB_OVER_USB
    std::unique_ptr<korvan::usb_lab::UsbBus> bus;
    std::vector<std::unique_ptr<korvan::usb_lab::PluggedFt2232h>> usb;
#endif

    std::filesystem::path device_dir(std::size_t k) const {
        return std::filesystem::path(state) / ("device-" + std::to_string(k + 1));
    }
    // The Dante module's firmware: the image it received in this run, else
    // the one it kept from an earlier run, else its factory version.
    std::string dante_version() const {
        if (dante)
            if (auto version = korvan::lab::file_version(dante->received_image()))
                return *version;
        if (!state.empty()) {
            std::ifstream kept(std::filesystem::path(state) / "dante-version");
            std::string version;
            if (std::getline(kept, version) && !version.empty())
                return version;
        }
        return korvan::lab::LAB_DANTE_FACTORY_VERSION;
    }
    ~Lab() {
        if (state.empty())
            return;
        try {
            for (std::size_t k = 0; k < plugged.size(); ++k)
                korvan::lab::save_flash(plugged[k], device_dir(k));
            std::ofstream(std::filesystem::path(state) / "dante-version")
                << dante_version() << "\n";
        } catch (const std::exception& e) {
            std::cerr << "lab: cannot keep the devices' flash: " << e.what() << std::endl;
        }
    }
};

void plug_in(Lab& lab) {
    for (int k = 0; k < lab.devices; ++k) {
        korvan::lab::KorvanDeviceOptions options;
        options.time_model = lab.time_model;
        options.base_location = 0x00002100 + static_cast<uint32_t>(k) * 0x100;
        lab.plugged.push_back(
            korvan::lab::make_truthful_lab_device(options, [&lab] { return lab.dante_version(); }));
        if (!lab.state.empty())
            korvan::lab::load_flash(lab.plugged.back(),
                                    lab.device_dir(static_cast<std::size_t>(k)));
    }
#ifdef KORVAN_LAB_OVER_USB
    lab.bus = std::make_unique<korvan::usb_lab::UsbBus>();
    for (std::size_t k = 0; k < lab.plugged.size(); ++k) {
        korvan::usb_lab::Ft2232hOptions usb;
        usb.ports = {static_cast<uint8_t>(k + 1)};
        usb.address = static_cast<uint8_t>(k + 2);
        usb.serial = "FT5KORV" + std::to_string(k + 1);
        lab.usb.push_back(std::make_unique<korvan::usb_lab::PluggedFt2232h>(
            *lab.bus, lab.plugged[k].device->shared_chip(), usb));
    }
#endif
    lab::DanteModule::Settings settings;
    settings.port = korvan::lab::LAB_DANTE_TELNET_PORT;
    settings.username = korvan::lab::LAB_DANTE_USERNAME;
    settings.password = korvan::lab::LAB_DANTE_PASSWORD;
    try {
        lab.dante = std::make_unique<lab::DanteModule>(settings);
    } catch (const std::exception& e) {
        std::cerr << "lab: no Dante module (" << e.what()
                  << "); the Dante connection will be missing" << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KORVAN_LAB_OVER_USB
    korvan::usb_lab::run_under_umockdev_preload(argv);
#endif
    std::setlocale(LC_ALL, "");
    Lab lab;
    korvan::cli::Face face;
#ifdef KORVAN_LAB_OVER_USB
    face.program = "korvan-update-lab-usb";
#else
    face.program = "korvan-update-lab";
#endif
    // The lab catalog as the build signed it, with the lab's key, which only
    // the lab programs trust.
    face.builtin_catalog = korvan::lab::lab_root_catalog_text();
    face.trusted_keys = {{"lab", korvan::lab::lab_catalog_public_key()}};
    face.extend = [&lab](CLI::App& app) {
        app.add_option("--lab-devices", lab.devices, "how many lab devices are plugged in")
            ->check(CLI::Range(0, 8));
        app.add_flag("--time-model", lab.time_model,
                     "the lab devices answer at the speed of real hardware");
        app.add_option("--lab-state", lab.state,
                       "a folder where the lab devices keep their flash from one run to the next");
    };
    face.before_run = [&lab] { plug_in(lab); };
    const int code = korvan::cli::run(argc, argv, face);
    return code;
}
