#pragma once
// A SPI NOR flash as the device's FPGA sees it: a 4 MiB part with a JEDEC id,
// the write-enable latch, 256-byte page program, 64 KiB sector erase, a status
// register whose busy bit stays set for the time the operation takes, deep
// power-down and read. It is driven one bus step at a time (chip select, clock,
// data in) and answers with its data-out level, so any transport that moves
// the pins (bit-bang samples, an MPSSE engine) exercises the same part.
//
// The part also carries the FPGA's reset line, so a test can see whether the
// FPGA was held in reset while the flash was talked to and restarted after.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "lab/memory/memory_cells.h"

namespace korvan::lab {

struct SpiNorTiming {
    // Typical figures of a 32 Mbit part; every operation is busy this long.
    std::chrono::nanoseconds page_program = std::chrono::microseconds(700);
    std::chrono::nanoseconds sector_erase = std::chrono::milliseconds(150);
};

struct SpiNorStats {
    std::uint64_t commands = 0;  // transactions with at least one whole byte
    std::uint64_t pages_programmed = 0;
    std::uint64_t sectors_erased = 0;
    std::uint64_t ignored_busy = 0;         // refused because an operation was running
    std::uint64_t ignored_no_wel = 0;       // program or erase without write enable
    std::uint64_t ignored_power_down = 0;   // heard nothing but release in deep power-down
    std::uint64_t ignored_malformed = 0;    // chip select raised off a byte boundary, short address
    std::uint64_t busy_polls = 0;           // status reads that found the part busy
    std::uint64_t ignored_injected = 0;     // page programs dropped by inject_ignored_page
    std::uint64_t pages_reprogrammed = 0;   // programs of a page already programmed since its erase
    std::chrono::nanoseconds busy_time{0};  // sum of the durations of all operations started
};

class SpiNorFlash {
public:
    static constexpr std::size_t kSize = 4 * 1024 * 1024;
    static constexpr std::size_t kPageSize = 256;
    static constexpr std::size_t kSectorSize = 64 * 1024;
    // Manufacturer, memory type, capacity (2^0x16 bytes = 4 MiB).
    static constexpr std::uint8_t kJedecId[3] = {0xEF, 0x40, 0x16};
    static constexpr std::uint8_t kDeviceId = 0x15;  // answered by 0xAB after three dummy bytes

    // Time as the part sees it; by default the steady clock, or the wire time
    // of the sample a virtual chip hands it (d2xx_virtual::sample_time).
    using Clock = std::function<std::chrono::nanoseconds()>;

    explicit SpiNorFlash(SpiNorTiming timing = {}, Clock clock = {});

    // One step of the bus. cs_high: chip select level (the part is selected while
    // low); sck, mosi: clock and data-in levels. Returns the data-out level the
    // part drives after this step (high while it does not drive the line).
    bool step(bool cs_high, bool sck, bool mosi);
    // The data-out level the part drives now (high while it does not drive it).
    bool data_out() const { return m_miso; }

    // Level of the FPGA's reset line (low: FPGA held in reset). Changes are recorded.
    void set_fpga_reset_line(bool high) {
        if (high != m_reset_line)
            record_reset_line(high);
    }
    bool fpga_held_in_reset() const { return !m_reset_line; }
    // Every level the reset line took, in order (true: released); starts with the
    // released level the part was created with.
    const std::vector<bool>& reset_history() const { return m_reset_history; }
    // Transactions that began while the FPGA was running (reset line high).
    std::uint64_t commands_while_fpga_running() const { return m_commands_fpga_running; }

    // Contents as a read command would return them (stuck bits applied).
    std::vector<std::uint8_t> read(std::size_t address, std::size_t length) const;
    // Test set-up: puts bytes into the array without any command.
    void load(std::size_t address, std::span<const std::uint8_t> bytes);
    // Keeps the array in `file` from now on (MemoryCells::keep_in): true when
    // the file held it from an earlier run.
    bool keep_in(const std::filesystem::path& file) { return m_memory.keep_in(file); }

    // A storage cell that always reads at one level, whatever was programmed.
    void inject_stuck_bit(std::size_t address, int bit, bool level);
    // The next page program into the page holding `address` is not heard:
    // nothing is programmed, the part does not become busy and the write
    // enable latch stays set.
    void inject_ignored_page(std::size_t address);
    // The next program or erase never ends: the write-in-progress bit stays
    // set for good, as on a worn-out or damaged part.
    void inject_stuck_busy() { m_stick_busy = true; }

    bool busy() const;
    bool write_enabled() const { return m_write_enable; }
    bool deep_power_down() const { return m_power_down; }
    std::uint8_t status() const;
    const SpiNorStats& stats() const { return m_stats; }
    void set_timing(SpiNorTiming timing) { m_timing = timing; }

private:
    void record_reset_line(bool high);
    void begin_transaction();
    void end_transaction();
    void take_byte(std::uint8_t byte);
    std::optional<std::uint8_t> answer_byte(std::size_t index);
    std::uint8_t cell(std::size_t address) const;
    std::uint32_t address_of_command() const;
    void start_operation(std::chrono::nanoseconds duration);

    SpiNorTiming m_timing;
    Clock m_clock;
    MemoryCells m_memory;

    struct StuckBit {
        std::size_t address;
        std::uint8_t mask;
        bool level;
    };
    std::vector<StuckBit> m_stuck;
    std::vector<std::size_t> m_ignored_pages;
    std::vector<bool> m_page_programmed;  // since the page's last erase

    // Bus state.
    bool m_cs_high = true;
    bool m_sck = false;
    bool m_miso = true;
    bool m_selected = false;
    bool m_heard = false;  // this transaction was accepted (not refused while busy or asleep)
    unsigned m_bit_count = 0;
    std::uint8_t m_shift_in = 0;
    std::uint8_t m_shift_out = 0xFF;
    bool m_out_driven = false;
    std::vector<std::uint8_t> m_rx;  // bytes received in this transaction

    bool m_write_enable = false;
    bool m_power_down = false;
    std::chrono::nanoseconds m_busy_until{0};
    bool m_stick_busy = false;

    bool m_reset_line = true;
    std::vector<bool> m_reset_history{true};
    std::uint64_t m_commands_fpga_running = 0;

    SpiNorStats m_stats;
};

}  // namespace korvan::lab
