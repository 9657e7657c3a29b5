#pragma once
// The flasher for an FPGA whose configuration lives in a SPI NOR flash behind
// an FTDI interface: holds the FPGA in reset, erases, writes and verifies the
// image (bits of every byte reversed), then restarts the FPGA from it.
#include <cstdint>
#include <map>
#include <string>

#include "flash/iflasher.h"
#include "flash/spi/ftdi_flash.h"

class FpgaFlasher : public IFlasher {
public:
    FpgaFlasher(unsigned vendor, unsigned product, int interface_selector,
                const std::string& location);

    // An unplugged, busy or inaccessible interface ends in a
    // korvan::ftdi::AccessError that says so.
    bool flash(const std::string& path) override;

    // Fast unless a device model's connection asks for the compatible one.
    void set_transport(FtdiFlash::Transport transport) { m_transport = transport; }

    // Receives the programmer's phase progress and turns it into thousandths
    // of the whole job.
    void forward_ftdiflash_callback(FtdiFlash::State phase, int done, int total);

    int32_t m_progress_base = 0;
    uint32_t m_vid = 0;
    uint32_t m_pid = 0;
    int32_t m_interface = 0;
    int32_t m_index = 0;
    std::string m_location;
    std::map<FtdiFlash::State, int> m_phase_weights;
    FtdiFlash::Transport m_transport = FtdiFlash::Transport::fast;

private:
    // Steps 2 on of flash(); `touched` becomes true when the erase begins.
    bool program(FtdiFlash& flash, const std::string& path, bool& touched);
};
