// The families the test programs add to the product's, one line each.
#include "families/file_store/file_store_family.h"
#include "flash/family_registry.h"
#include "lab/families/dummy_family.h"

namespace korvan::flash {

std::vector<const DeviceFamily*> build_families() {
    return {
        &korvan::lab::dummy_family(),
        &korvan::test::file_store_family(),
    };
}

}  // namespace korvan::flash
