#include "lab/d2xx_virtual/sample_clock.h"

namespace d2xx_virtual {
namespace {

thread_local const std::chrono::steady_clock::time_point* t_sample_time = nullptr;

}  // namespace

std::chrono::steady_clock::time_point sample_time() {
    return t_sample_time ? *t_sample_time : std::chrono::steady_clock::now();
}

void set_sample_clock(const std::chrono::steady_clock::time_point* time) {
    t_sample_time = time;
}

}  // namespace d2xx_virtual
