/*
 * Offers a DummyFlasher for one method name, with no connection ids, a connection check that
 * answers false and a parameter check that accepts whatever it is given.
 */
#include "lab/families/dummy_family.h"

#include "flash/dummy_flasher.h"

namespace korvan::lab {

namespace {

using nlohmann::json;

class DummyFamily : public korvan::flash::DeviceFamily {
public:
    std::string name() const override { return "simulated flasher"; }
    std::vector<std::string> methods() const override { return {DUMMY_METHOD}; }
    std::vector<std::string> connection_ids() const override { return {}; }
    bool check_connection(const json&, unsigned, json&) const override { return false; }
    void check_parameters(const std::string&, const json&, bool) const override {}
    std::unique_ptr<IFlasher> create_flasher(const std::string&, const json&,
                                             const FlasherServices&) const override {
        return std::make_unique<DummyFlasher>();
    }
};

}  // namespace

const korvan::flash::DeviceFamily& dummy_family() {
    // Built on the first call and kept until the program ends, because build_families() puts its
    // address in the list it returns.
    static const DummyFamily family;
    return family;
}

}  // namespace korvan::lab
