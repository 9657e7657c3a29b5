// korvan-update-lab: korvan-update with the device lab plugged in instead of
// hardware: one or more virtual Korvan devices (each with its own USB
// locations), the lab's Dante module on loopback where busybox is installed,
// and the lab catalog as the built-in catalog.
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

namespace {

struct Lab {
    int devices = 1;
    bool time_model = false;
    std::string state;  // where the devices keep their flash between runs
    std::vector<korvan::lab::LabDevice> plugged;
    std::unique_ptr<lab::DanteModule> dante;

    std::filesystem::path device_dir(std::size_t k) const {
        return std::filesystem::path(state) / ("device-" + std::to_string(k + 1));
    }
    // The Dante module's firmware: the image it wrote whole in this run, else
    // the one it kept from an earlier run, else its factory version.
    std::string dante_version() const {
        if (dante)
            if (auto version = korvan::lab::file_version(dante->flashed_image()))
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
            // Read before the file is opened: opening it empties it.
            const std::string version = dante_version();
            std::ofstream(std::filesystem::path(state) / "dante-version") << version << "\n";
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
    lab::DanteModule::Settings settings;
    settings.port = korvan::lab::LAB_DANTE_TELNET_PORT;
    settings.username = korvan::lab::LAB_DANTE_USERNAME;
    settings.password = korvan::lab::LAB_DANTE_PASSWORD;
    // A real module takes seconds to check and write an image.
    if (lab.time_model)
        settings.dot_delay_us = 500000;
    try {
        lab.dante = std::make_unique<lab::DanteModule>(settings);
    } catch (const std::exception& e) {
        std::cerr << "lab: no Dante module (" << e.what()
                  << "); the Dante connection will be missing" << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    Lab lab;
    korvan::cli::Face face;
    face.program = "korvan-update-lab";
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
