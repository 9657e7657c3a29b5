#include "flash/stm32/stm32_flasher.h"

#include <cstdio>
#include <locale>
#include <optional>
#include <stdexcept>
#include <vector>

#include <spdlog/spdlog.h>

#include "flash/stm32/stdostream_redirector.h"
#include "flash/stm32/stm32boot.h"
#include "flash/stm32/tool_streams.h"
#include "ftdi/access_fault.h"
#include "util/format_compat.h"

namespace {

constexpr uint32_t FLASH_START = 0x08000000;

}  // namespace

Stm32Flasher::Stm32Flasher(unsigned vid, unsigned pid, unsigned interface,
                           const std::string& location)
    : m_device_text(format_compat::format(std::locale::classic(), "0x{:04x}:0x{:04x}:{}/{}", vid,
                                          pid, interface, location)),
      m_location(location),
      m_interface(interface) {}

bool Stm32Flasher::flash(const std::string& file) {
    m_size = 0;
    m_address = FLASH_START;
    m_percent = 0;
    m_error_text.str({});
    m_progress_callback(State::Initializing, 0, 0, 0, true);

    int result = 1;
    {
        // The tool prints into streams of this flasher's own, so that
        // flashers of several devices run side by side. Each capture waits
        // for its reader, so every line is handled when the block ends; one
        // that cannot start throws.
        stdostream_redirector out([this](const std::string& line) { on_stdout(line); });
        stdostream_redirector err([this](const std::string& text) { m_error_text << text; });
        const Stm32ToolStreams streams(out.stream(), err.stream());

        std::vector<std::string> args = {"stm32boot", "-b", "115200", "-R",
                                         "-v",        "-w", file,     m_device_text};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        result = stm32boot_main(static_cast<int>(args.size()), argv.data());
    }
    if (result != 0) {
        // The tool opened the port on this thread: why that failed, if it did.
        if (!m_location.empty()) {
            const auto fault = korvan::ftdi::open_fault(m_location);
            if (fault == korvan::ftdi::AccessFault::busy ||
                fault == korvan::ftdi::AccessFault::no_permission)
                throw korvan::ftdi::AccessError(
                    fault, korvan::ftdi::interface_letter(static_cast<int>(m_interface)));
        }
        throw std::runtime_error(m_error_text.str());
    }
    return true;
}

void Stm32Flasher::on_stdout(const std::string& line) {
    // A repair the tool made on its own (a CRC mismatch and the blocks it
    // wrote again) belongs in the run log although the flash succeeds.
    if (line.rfind("Warning: ", 0) == 0) {
        std::string text = line.substr(9);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        spdlog::warn("STM32 {}: {}", m_device_text, text);
    }
    int size = 0;
    if (sscanf(line.c_str(), "Size         : %d", &size) == 1)
        m_size = size;
    unsigned address = m_address;
    float percent = m_percent;
    // Blocks checked one by one say "and verified"; where the chip's CRC
    // checks the whole image afterwards they do not.
    int matched =
        sscanf(line.c_str(), "Wrote and verified address 0x%X (%f%%)", &address, &percent);
    if (matched < 1)
        matched = sscanf(line.c_str(), "Wrote address 0x%X (%f%%)", &address, &percent);
    if (matched >= 1)
        m_address = address;
    if (matched >= 2)
        m_percent = percent;
    if (m_size < 1)
        return;
    const int progress = static_cast<int>(m_percent * 10.0f);
    const int current = static_cast<int>(m_address - FLASH_START);
    m_progress_callback(State::Programming, progress, current, m_size, false);
}
