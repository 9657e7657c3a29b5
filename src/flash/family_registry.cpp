#include "flash/family_registry.h"

#include <set>
#include <stdexcept>

namespace korvan::flash {

FamilyRegistry::FamilyRegistry(std::vector<const DeviceFamily*> families)
    : m_families(std::move(families)) {
    std::set<std::string> methods;
    std::set<std::string> ids;
    for (const DeviceFamily* family : m_families) {
        for (const std::string& method : family->methods())
            if (!methods.insert(method).second)
                throw std::logic_error("two device families program method " + method);
        for (const std::string& id : family->connection_ids())
            if (!ids.insert(id).second)
                throw std::logic_error("two device families check connection " + id);
    }
}

const DeviceFamily* FamilyRegistry::for_method(const std::string& method) const {
    for (const DeviceFamily* family : m_families)
        for (const std::string& known : family->methods())
            if (known == method)
                return family;
    return nullptr;
}

const DeviceFamily* FamilyRegistry::for_connection(const std::string& id) const {
    for (const DeviceFamily* family : m_families)
        for (const std::string& known : family->connection_ids())
            if (known == id)
                return family;
    return nullptr;
}

const FamilyRegistry& family_registry() {
    // Built once from constant lists; never changed after.
    static const FamilyRegistry registry = [] {
        std::vector<const DeviceFamily*> all = product_families();
        for (const DeviceFamily* family : build_families())
            all.push_back(family);
        return FamilyRegistry(std::move(all));
    }();
    return registry;
}

}  // namespace korvan::flash
