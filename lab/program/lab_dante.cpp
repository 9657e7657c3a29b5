/*
 * Starts the Dante module with the catalog's login and the pace chosen by the time model, and
 * turns a failed start into a message and a null pointer that the caller must check.
 */
#include "lab/program/lab_dante.h"

#include <exception>

#include "lab/korvan_lab/lab_catalog.h"

namespace korvan::lab {

std::unique_ptr<::lab::DanteModule> start_lab_dante_module(::lab::DanteModule::Settings settings,
                                                           bool time_model, std::ostream* lab_log,
                                                           std::ostream& problems) {
    // Whatever login and dot delay the caller set are replaced, in this function's own copy of the
    // settings.
    settings.username = LAB_DANTE_USERNAME;
    settings.password = LAB_DANTE_PASSWORD;
    settings.dot_delay_us = time_model ? LAB_DANTE_TIME_MODEL_DOT_US : LAB_DANTE_DOT_US;
    try {
        auto module = std::make_unique<::lab::DanteModule>(settings);
        if (lab_log)
            *lab_log << "dante module: port " << module->port() << ", progress dot "
                     << module->dot_delay_us() << " us" << std::endl;
        return module;
    } catch (const std::exception& e) {
        problems << "lab: no Dante module (" << e.what()
                 << "); the Dante connection will be missing" << std::endl;
    }
    return nullptr;
}

}  // namespace korvan::lab
