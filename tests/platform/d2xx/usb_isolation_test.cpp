// The usb backend module and the product's access layer share C names with
// libftdi1 (ftdi_new, ftdi_usb_close, ...). Proves that neither side can bind
// to the other's: by the dynamic symbol tables, and by the dynamic linker's
// own record of a run.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Symbol names of `nm -D` with the given extra flags.
std::vector<std::string> dynamic_symbols(const std::string& file, const std::string& which) {
    std::string output;
    EXPECT_EQ(korvan::test::run_command({"nm", "-D", which, file}, &output), 0) << output;
    std::vector<std::string> names;
    for (const auto& line : lines(output)) {
        const auto space = line.rfind(' ');
        names.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return names;
}

bool is_ftdi_name(const std::string& symbol) {
    return symbol.rfind("ftdi_", 0) == 0;
}

}  // namespace

TEST(UsbBackendIsolation, ModuleExportsOnlyTheD2xxFunctions) {
    if (!korvan::test::have_program("nm"))
        GTEST_SKIP() << "nm (binutils) is not installed";
    const auto exported = dynamic_symbols(KORVAN_USB_MODULE, "--defined-only");
    ASSERT_FALSE(exported.empty());
    for (const auto& name : exported)
        EXPECT_EQ(name.rfind("FT_", 0), 0u) << "exported: " << name;
    for (const auto& name : dynamic_symbols(KORVAN_USB_MODULE, "--undefined-only"))
        EXPECT_FALSE(is_ftdi_name(name)) << "imports " << name;

    std::string needed;
    ASSERT_EQ(korvan::test::run_command({"readelf", "-d", KORVAN_USB_MODULE}, &needed), 0);
    EXPECT_EQ(needed.find("libftdi"), std::string::npos) << needed;
}

TEST(UsbBackendIsolation, ProductNeitherExportsNorImportsFtdiNames) {
    if (!korvan::test::have_program("nm"))
        GTEST_SKIP() << "nm (binutils) is not installed";
    for (const auto& which : {"--defined-only", "--undefined-only"})
        for (const auto& name : dynamic_symbols(KORVAN_USB_PROBE, which))
            EXPECT_FALSE(is_ftdi_name(name)) << which << ": " << name;
}

TEST(UsbBackendIsolation, NoCrossBindingAtRunTime) {
    std::string output;
    const int rc = korvan::test::run_command(
        {"env", "LD_DEBUG=bindings", "LD_BIND_NOW=1", KORVAN_USB_PROBE}, &output);
    ASSERT_EQ(rc, 0) << output.substr(0, 4000);
    EXPECT_NE(output.find("init 0"), std::string::npos);
    // Every binding of an ftdi_ name must stay inside one object: the probe's
    // calls inside the probe (never listed, bound at link time), libftdi1's
    // inside libftdi1.
    const std::string probe_name = "d2xx_usb_probe";
    int libftdi_bindings = 0;
    for (const auto& line : lines(output)) {
        if (line.find("binding file") == std::string::npos ||
            line.find("`ftdi_") == std::string::npos)
            continue;
        const auto to = line.find(" to ");
        ASSERT_NE(to, std::string::npos) << line;
        const std::string from_part = line.substr(0, to);
        const std::string to_part = line.substr(to);
        EXPECT_EQ(from_part.find(probe_name), std::string::npos) << line;
        EXPECT_EQ(to_part.find(probe_name), std::string::npos) << line;
        if (from_part.find("libftdi1") != std::string::npos) {
            ++libftdi_bindings;
            EXPECT_NE(to_part.find("libftdi1"), std::string::npos) << line;
        }
    }
    // The probe lists chips, so the module loaded libftdi1 and bound it.
    EXPECT_GT(libftdi_bindings, 0);
}
