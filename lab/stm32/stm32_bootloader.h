#pragma once
// The lab's STM32: a byte-stream peer that plays the ROM bootloader of ST's
// AN3155 on a UART at 8 data bits, even parity, one stop bit (the baud rate is
// measured from the INIT byte, as the real chip does). Behind it a memory
// model per product id: flash that can only be written where erased, in
// 4-byte units, erased by pages or sectors; RAM; option bytes; system memory.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lab/d2xx_virtual/peers.h"
#include "lab/memory/memory_cells.h"

namespace korvan::lab {

struct Stm32Options {
    // Product id reported by Get ID. 0x410 (page-erased F1 medium density),
    // 0x413 (sector-erased F40x) and 0x442 (F09x, option-byte launch) have
    // their own memory maps; any other id gets the 0x410 map.
    uint16_t pid = 0x410;
    uint8_t erase_command = 0x44;  // 0x43 standard or 0x44 extended erase
    // Offer Get Checksum (0xA1). AN3155 gives the command to bootloader
    // versions 3.x only: with an older version it is never offered.
    bool crc_command = true;
    uint8_t bootloader_version = 0x31;
    // BUSY bytes sent before the final acknowledgement of erase and write.
    unsigned busy_bytes = 0;
    // Write Memory at this address is refused with NACK.
    std::optional<uint32_t> nack_write_at;
    // The first Write Memory at this address flips the lowest bit of the
    // block's first byte as it programs it (a disturbed cell) and still
    // acknowledges; later writes there are programmed faithfully.
    std::optional<uint32_t> corrupt_write_at;
    // After this many commands the chip stops answering altogether.
    std::optional<unsigned> silent_after_commands;
    // Whether a reset starts the bootloader again (boot pins set for it).
    bool boot_to_bootloader = true;
};

// One erase the chip carried out.
struct Stm32EraseOp {
    bool mass = false;
    std::vector<uint16_t> pages;
};

class Stm32Bootloader : public d2xx_virtual::BytePeer {
public:
    explicit Stm32Bootloader(Stm32Options options = {});

    // The UART setting the chip listens with: 8E1 at the rate it measured.
    std::optional<d2xx_virtual::LineSettings> wire_settings() const override;
    void on_attach(std::shared_ptr<d2xx_virtual::HostLink> link) override;
    void on_detach() override;
    void on_line(const d2xx_virtual::LineState& line) override;
    void on_bytes(std::span<const uint8_t> bytes) override;

    // Readback for tests. Addresses outside every region read as 0.
    std::vector<uint8_t> memory(uint32_t address, std::size_t length) const;
    std::vector<uint8_t> flash() const;  // the whole flash
    uint32_t flash_start() const;
    uint32_t flash_size() const;
    // Fills flash with a pattern (as if programmed earlier).
    void program(uint32_t address, std::span<const uint8_t> bytes);
    // Keeps the flash in `file` from now on (MemoryCells::keep_in): true
    // when the file held it from an earlier run.
    bool keep_flash_in(const std::filesystem::path& file);

    std::vector<Stm32EraseOp> erase_log() const;
    // How many commands with this code the chip has accepted and started.
    unsigned commands_run(uint8_t code) const;
    unsigned resets() const;                     // resets through one of the reset code blocks
    std::optional<uint32_t> started_at() const;  // Go to anything but a reset block
    bool synced() const;                         // INIT seen since the last reset
    bool readout_protected() const;
    bool write_protected() const;

    struct Layout {
        uint32_t ram_start, ram_end;  // whole RAM
        uint32_t flash_start;
        std::vector<uint32_t> pages;  // sizes, in order
        uint32_t opt_start, opt_size;
        uint32_t sys_start, sys_size;
    };

private:
    enum class Mode { wait_init, command, collect, running, silent };
    using Handler = void (Stm32Bootloader::*)();

    void process_locked();
    void expect(std::size_t count, Handler next);
    void send(std::initializer_list<uint8_t> bytes);
    void send(const std::vector<uint8_t>& bytes);
    void ack();
    void nack();
    void final_ack();

    void dispatch(uint8_t code);
    void on_read_address();
    void on_read_length();
    void on_go_address();
    void on_write_address();
    void on_write_count();
    void on_write_data();
    void on_erase_count();
    void on_erase_mass_checksum();
    void on_erase_pages();
    void on_ext_erase_count();
    void on_ext_erase_special();
    void on_ext_erase_pages();
    void on_wp_count();
    void on_wp_sectors();
    void on_crc_address();
    void on_crc_length();

    bool frame_ok(uint32_t& value) const;
    // The bytes of [address, address + length) inside one region, or null.
    uint8_t* locate(uint32_t address, std::size_t length, bool* is_flash = nullptr);
    bool erase_page(uint32_t page);
    void erase_all();
    void reset_chip();

    const Stm32Options m_options;
    const Layout m_layout;

    mutable std::mutex m_mutex;
    std::shared_ptr<d2xx_virtual::HostLink> m_link;
    std::atomic<uint32_t> m_baud{115200};  // read without the lock by the wire model
    Mode m_mode = Mode::wait_init;
    std::vector<uint8_t> m_in;     // bytes received and not yet consumed
    std::vector<uint8_t> m_frame;  // the bytes an expect() collected
    std::size_t m_need = 0;
    Handler m_next = nullptr;
    uint32_t m_address = 0;
    uint32_t m_count = 0;
    unsigned m_commands = 0;
    std::array<unsigned, 256> m_commands_run{};
    bool m_corrupted = false;  // corrupt_write_at has struck

    MemoryCells m_flash;
    std::vector<uint8_t> m_ram, m_opt, m_sys;
    std::vector<Stm32EraseOp> m_erases;
    unsigned m_resets = 0;
    std::optional<uint32_t> m_started_at;
    bool m_rdp = false;
    bool m_wrp = false;
};

}  // namespace korvan::lab
