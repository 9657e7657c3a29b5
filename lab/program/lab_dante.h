#pragma once
// The lab's Dante module as both lab programs (KorvanUpdaterLab and
// korvan-update-lab) start it, so that both obey the same time model.
#include <memory>
#include <ostream>

#include "lab/dante/dante_module.h"

namespace korvan::lab {

// Each netflash progress dot of a lab Dante module: a real module takes
// seconds to check and write an image; the lab's own pace is quick.
inline constexpr int LAB_DANTE_DOT_US = 20000;
inline constexpr int LAB_DANTE_TIME_MODEL_DOT_US = 500000;

// The module with the lab catalog's login, in `settings.parent_dir`, at the
// time model's pace when `time_model` is set; `lab_log` (when given) gets a
// line with the pace the module was started with. None where it cannot run
// (no busybox): the reason goes to `problems`.
std::unique_ptr<::lab::DanteModule> start_lab_dante_module(::lab::DanteModule::Settings settings,
                                                           bool time_model, std::ostream* lab_log,
                                                           std::ostream& problems);

}  // namespace korvan::lab
