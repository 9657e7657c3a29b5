#include "flash/spi/fpga_flasher.h"

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <locale>
#include <memory>
#include <thread>

#include "flash/spi/image_check.h"
#include "ftdi/access_fault.h"
#include "util/format_compat.h"

namespace {

constexpr std::chrono::milliseconds kSettle(100);

IFlasher::State reported_state(FtdiFlash::State phase) {
    switch (phase) {
        case FtdiFlash::State::Erase:
            return IFlasher::State::Erasing;
        case FtdiFlash::State::Write:
            return IFlasher::State::Programming;
        case FtdiFlash::State::Verify:
            return IFlasher::State::Verifying;
        case FtdiFlash::State::Read:
            break;
    }
    return IFlasher::State::Reading;
}

// A flash that does not drive MISO reads all ones (or all zeros on a line
// pulled low); erasing it would only end in a long wait for its status.
void check_answers(const std::array<uint8_t, 3>& id, int interface_selector) {
    const bool ones = id[0] == 0xFF && id[1] == 0xFF && id[2] == 0xFF;
    const bool zeros = id[0] == 0 && id[1] == 0 && id[2] == 0;
    if (!ones && !zeros)
        return;
    const char letter =
        interface_selector >= 1 ? static_cast<char>('A' + interface_selector - 1) : 'B';
    throw FtdiFlash::Error(format_compat::format(
        std::locale::classic(),
        "No SPI flash answers on interface {} (JEDEC id {:02X} {:02X} {:02X})",
        std::string(1, letter), unsigned{id[0]}, unsigned{id[1]}, unsigned{id[2]}));
}

}  // namespace

FpgaFlasher::FpgaFlasher(unsigned vendor, unsigned product, int interface_selector,
                         const std::string& location)
    : m_vid(vendor),
      m_pid(product),
      m_interface(interface_selector),
      m_location(location),
      m_phase_weights{{FtdiFlash::State::Erase, 50},
                      {FtdiFlash::State::Write, 700},
                      {FtdiFlash::State::Verify, 250}} {}

bool FpgaFlasher::flash(const std::string& path) {
    using korvan::ftdi::AccessError;
    using korvan::ftdi::AccessFault;
    constexpr unsigned mode = FtdiFlash::kModeSyncBitbang | FtdiFlash::kModeBitReverse;
    const char letter = korvan::ftdi::interface_letter(m_interface);
    std::unique_ptr<FtdiFlash> flash;
    try {
        flash = m_location.empty()
                    ? std::make_unique<FtdiFlash>(static_cast<int>(m_vid), static_cast<int>(m_pid),
                                                  m_interface, m_index, mode)
                    : std::make_unique<FtdiFlash>(static_cast<int>(m_vid), static_cast<int>(m_pid),
                                                  m_interface, m_location, mode);
    } catch (const FtdiFlash::Error&) {
        // Gone, busy or not the user's: say so, not that nothing was found.
        if (!m_location.empty())
            if (const AccessFault fault = korvan::ftdi::open_fault(m_location);
                fault != AccessFault::none)
                throw AccessError(fault, letter);
        throw;
    }
    SPDLOG_INFO("FPGA flash on interface {}: {} transfer", letter,
                m_transport == FtdiFlash::Transport::compatible ? "compatible" : "fast");
    // From the first erase on, the flash no longer holds a whole image.
    bool touched = false;
    try {
        return program(*flash, path, touched);
    } catch (const std::exception&) {
        // A transfer that failed because the cable was pulled says so, and
        // what that did to the flash.
        if (!m_location.empty() && !korvan::ftdi::attached(m_location))
            throw AccessError(AccessFault::unplugged, letter, touched);
        throw;
    }
}

bool FpgaFlasher::program(FtdiFlash& flash, const std::string& path, bool& touched) {
    flash.set_transport(m_transport);
    flash.set_log_callback(
        [this](const std::string& line) { m_warning_callback("FPGA: " + line); });
    flash.set_progress_callback([this](FtdiFlash::State phase, int done, int total) {
        forward_ftdiflash_callback(phase, done, total);
    });

    m_progress_base = 0;
    const unsigned size = FtdiFlash::payload_size(path);
    m_progress_callback(State::Erasing, 0, 0, static_cast<int>(size), false);

    flash.set_gpio(1, 0);  // FPGA held in reset while its flash is rewritten
    std::this_thread::sleep_for(kSettle);
    flash.flash_power(true);
    const std::array<uint8_t, 3> id = flash.flash_read_id();
    // Which flash chip the device carries: what a maintainer asks first.
    SPDLOG_INFO("FPGA flash JEDEC id {:02X} {:02X} {:02X}", unsigned{id[0]}, unsigned{id[1]},
                unsigned{id[2]});
    check_answers(id, m_interface);
    // The image is checked against the flash before anything is erased; a
    // refused one leaves the FPGA running from what its flash holds.
    std::error_code no_size;
    const auto file_size = std::filesystem::file_size(path, no_size);
    if (const std::string problem = fpga_image_problem(path, no_size ? 0 : file_size, size, id);
        !problem.empty()) {
        flash.set_gpio(1, 1);
        throw Error(problem);
    }

    touched = size > 0;
    flash.erase(0, 0, size);
    m_progress_base += m_phase_weights.at(FtdiFlash::State::Erase);
    flash.write(path, 0, size);
    m_progress_base += m_phase_weights.at(FtdiFlash::State::Write);
    const int result = flash.verify(path, 0, size);

    // Restart the FPGA so that it loads whatever the flash now holds.
    flash.set_gpio(1, 1);
    std::this_thread::sleep_for(kSettle);
    flash.set_gpio(1, 0);
    std::this_thread::sleep_for(kSettle);
    flash.set_gpio(1, 1);
    std::this_thread::sleep_for(kSettle);

    if (result < 0)
        throw Error("Verify failed");
    return true;
}

void FpgaFlasher::forward_ftdiflash_callback(FtdiFlash::State phase, int done, int total) {
    const auto weight = m_phase_weights.find(phase);
    if (weight == m_phase_weights.end())
        return;
    int progress = m_progress_base;
    if (total != 0)
        progress += static_cast<int>(static_cast<int64_t>(done) * weight->second / total);
    m_progress_callback(reported_state(phase), progress, done, total, false);
}
