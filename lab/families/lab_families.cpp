// The families the lab programs add to the product's, one line each.
#include "flash/family_registry.h"
#include "lab/families/dummy_family.h"

namespace korvan::flash {

std::vector<const DeviceFamily*> build_families() {
    return {
        &korvan::lab::dummy_family(),
    };
}

}  // namespace korvan::flash
