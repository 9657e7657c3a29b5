#include "lab/korvan_lab/lab_device.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "flash/spi/bit_reverse.h"
#include "host/device_lock.h"
#include "host/private_dir.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/version_record.h"
#include "lab/spi_flash/spi_flash_pins.h"
#include "lab/stm32/korvan_device_stm32.h"

namespace korvan::lab {

// The lab's devices exist only inside this process, so their update locks
// do too: a folder of this process's own, gone when it ends, instead of the
// runtime folder that every copy of the program on the machine shares (two
// lab programs have two devices, whatever their serial numbers say).
void keep_device_locks_in_this_process() {
    struct Folder {
        Folder() {
            const auto base = host::ensure_private_dir(std::filesystem::temp_directory_path());
            // Named as the lab names its folders, so that the next lab program
            // clears it when this process is killed.
            path = base / ("lab-" + std::to_string(::getpid()) + "-device-locks");
            host::set_device_lock_folder(path);
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        std::filesystem::path path;
    };
    static Folder folder;
}

LabDevice make_lab_device(KorvanDeviceOptions options, Stm32Options stm32) {
    keep_device_locks_in_this_process();
    options.cli.id_record = lab_id_record();
    LabDevice lab;
    lab.device = std::make_unique<KorvanDevice>(std::move(options));
    lab.stm32 = add_stm32(*lab.device, stm32);
    lab.spi_flash = std::make_shared<SpiNorFlash>();
    lab.device->set_pin_peer(std::make_shared<SpiFlashPins>(lab.spi_flash));
    return lab;
}

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

LabDevice make_truthful_lab_device(KorvanDeviceOptions options,
                                   std::function<std::string()> dante_version,
                                   Stm32Options stm32_options) {
    LabDevice lab = make_lab_device(std::move(options), stm32_options);
    // The flasher stores the FPGA's image with each byte's bits reversed.
    auto fpga = read_file(lab_files_dir() / "fpga-1.0.0.bin");
    spi_flash::reverse_bits(fpga.data(), fpga.size());
    lab.spi_flash->load(0, fpga);
    lab.stm32->program(lab.stm32->flash_start(), read_file(lab_files_dir() / "stm32-1.0.0.bin"));
    CliOptions cli = lab.device->cli().options();
    // Weak: the answering thread must not keep the flashes alive past the device.
    std::weak_ptr<SpiNorFlash> spi = lab.spi_flash;
    std::weak_ptr<Stm32Bootloader> stm32 = lab.stm32;
    cli.id_source = [spi, stm32,
                     dante_version = std::move(dante_version)]() -> std::optional<nlohmann::json> {
        const auto controller = stm32.lock();
        const auto flash = spi.lock();
        if (!controller || !flash)
            return std::nullopt;
        const auto stm32_version = image_version(controller->flash());
        if (!stm32_version)
            return std::nullopt;
        auto fpga = flash->read(0, SpiNorFlash::kSize);
        spi_flash::reverse_bits(fpga.data(), fpga.size());
        const auto fpga_version = image_version(fpga);
        const std::string dante = dante_version ? dante_version() : std::string();
        return nlohmann::json{{"model", LAB_MODEL},
                              {"fpga", {{"hw", "1"}, {"fw", fpga_version.value_or("")}}},
                              {"stm32", {{"hw", "1"}, {"fw", *stm32_version}}},
                              {"dante", {{"fw", dante}}},
                              {"web", {{"fw", dante}}}};
    };
    lab.device->cli().set_options(std::move(cli));
    return lab;
}

void keep_memories_in(LabDevice& device, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    device.spi_flash->keep_in(dir / "spi.bin");
    device.stm32->keep_flash_in(dir / "stm32.bin");
}

}  // namespace korvan::lab
