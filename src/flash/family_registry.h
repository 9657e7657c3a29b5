#pragma once
// The device families this build knows, found by the catalog method they
// program or the connection id they check. The product's families are
// listed in families.cpp, one line each; a lab or test build adds its own
// (build_families(), which each program links exactly once: the product
// none, the lab the dummy family, the tests the dummy and the test family).
#include <string>
#include <vector>

#include "flash/device_family.h"

namespace korvan::flash {

class FamilyRegistry {
public:
    // Throws std::logic_error when two families claim one method or id.
    explicit FamilyRegistry(std::vector<const DeviceFamily*> families);

    // The family that programs `method`, or null.
    const DeviceFamily* for_method(const std::string& method) const;
    // The family that checks connection `id`, or null.
    const DeviceFamily* for_connection(const std::string& id) const;
    const std::vector<const DeviceFamily*>& families() const { return m_families; }

private:
    std::vector<const DeviceFamily*> m_families;
};

// This program's registry: product_families() and build_families().
const FamilyRegistry& family_registry();

// The product's families (families.cpp).
std::vector<const DeviceFamily*> product_families();
// The families this kind of program adds; defined once per program by the
// library it links (product: none).
std::vector<const DeviceFamily*> build_families();

}  // namespace korvan::flash
