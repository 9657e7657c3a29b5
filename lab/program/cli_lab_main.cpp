// korvan-update-lab: korvan-update with the device lab plugged in instead of
// hardware: one or more virtual Korvan devices (each with its own USB
// locations), the lab's Dante module on loopback where busybox is installed,
// and the lab catalog as the built-in catalog.
#include <CLI/CLI.hpp>

#include <clocale>
#include <exception>
#include <iostream>
#include <memory>
#include <vector>

#include "cli/cli.h"
#include "lab/dante/dante_module.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/lab_device.h"

namespace {

struct Lab {
    int devices = 1;
    bool time_model = false;
    std::vector<korvan::lab::LabDevice> plugged;
    std::unique_ptr<lab::DanteModule> dante;
};

void plug_in(Lab& lab) {
    for (int k = 0; k < lab.devices; ++k) {
        korvan::lab::KorvanDeviceOptions options;
        options.time_model = lab.time_model;
        options.base_location = 0x00002100 + static_cast<uint32_t>(k) * 0x100;
        lab.plugged.push_back(korvan::lab::make_lab_device(options));
    }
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
    std::setlocale(LC_ALL, "");
    Lab lab;
    korvan::cli::Face face;
    face.program = "korvan-update-lab";
    face.builtin_catalog = korvan::lab::lab_catalog_text();
    face.extend = [&lab](CLI::App& app) {
        app.add_option("--lab-devices", lab.devices, "how many lab devices are plugged in")
            ->check(CLI::Range(0, 8));
        app.add_flag("--time-model", lab.time_model,
                     "the lab devices answer at the speed of real hardware");
    };
    face.before_run = [&lab] { plug_in(lab); };
    const int code = korvan::cli::run(argc, argv, face);
    return code;
}
