#pragma once
// Programs an STM32 through its ROM UART bootloader on one interface of the
// device's FTDI chip, by running the bootloader tool and following what it
// prints on standard output.
#include <cstdint>
#include <sstream>
#include <string>

#include "flash/iflasher.h"

class Stm32Flasher : public IFlasher {
public:
    Stm32Flasher(unsigned vid, unsigned pid, unsigned interface, const std::string& location);

    // True when programmed; every failure is thrown with the tool's error
    // text, except an interface held by another program or not the user's:
    // a korvan::ftdi::AccessError says so.
    bool flash(const std::string& file) override;

    // One piece of the tool's standard output (on the capture's reader thread).
    void on_stdout(const std::string& line);

    const std::string& device_text() const { return m_device_text; }

private:
    std::string m_device_text;
    std::string m_location;
    unsigned m_interface;
    std::ostringstream m_error_text;
    int32_t m_size = 0;
    uint32_t m_address = 0x08000000;
    float m_percent = 0;
};
