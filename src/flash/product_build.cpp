// The product program adds no family of its own: a method no product family
// programs can never reach a flasher.
#include "flash/family_registry.h"

namespace korvan::flash {

std::vector<const DeviceFamily*> build_families() {
    return {};
}

}  // namespace korvan::flash
