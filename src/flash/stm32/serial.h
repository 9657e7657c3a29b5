#pragma once
// Serial settings of the bootloader tool (baud-rate table, mode text) and the
// serial record of the FTDI serial port.
#include <cstdint>

#include "flash/stm32/port.h"

struct ftdi_context;

// Indices of the baud-rate table; SERIAL_BAUD_INVALID and SERIAL_BAUD_KEEP
// follow the 26 real rates.
inline constexpr serial_baud_t SERIAL_BAUD_COUNT = 26;
inline constexpr serial_baud_t SERIAL_BAUD_INVALID = 26;
inline constexpr serial_baud_t SERIAL_BAUD_KEEP = 27;
inline constexpr serial_baud_t SERIAL_BAUD_57600 = 9;

enum serial_bits_t {
    SERIAL_BITS_5,
    SERIAL_BITS_6,
    SERIAL_BITS_7,
    SERIAL_BITS_8,
    SERIAL_BITS_INVALID
};
enum serial_parity_t {
    SERIAL_PARITY_NONE,
    SERIAL_PARITY_EVEN,
    SERIAL_PARITY_ODD,
    SERIAL_PARITY_INVALID
};
enum serial_stopbit_t { SERIAL_STOPBIT_1, SERIAL_STOPBIT_2, SERIAL_STOPBIT_INVALID };

// The table index of a rate, SERIAL_BAUD_INVALID when the rate is not in it
// (0 gives SERIAL_BAUD_KEEP).
serial_baud_t serial_get_baud(unsigned baud);
// The rate of a table index; 0 for SERIAL_BAUD_KEEP and invalid indices.
unsigned serial_get_baud_int(serial_baud_t baud);
serial_bits_t serial_get_bits(const char* mode);
unsigned serial_get_bits_int(serial_bits_t bits);
serial_parity_t serial_get_parity(const char* mode);
char serial_get_parity_str(serial_parity_t parity);
serial_stopbit_t serial_get_stopbit(const char* mode);
unsigned serial_get_stopbit_int(serial_stopbit_t stopbit);

// One opened FTDI interface and its settings text ("115200 8E1").
struct serial_t {
    ftdi_context* ctx;
    char setup_str[11];
};

// Opens the interface named by a device text "vid:pid:interface/location" or
// "vid:pid[:interface[:index]]"; null (after a message) on failure.
serial_t* serial_open(const char* device);
void serial_close(serial_t* h);

// The latency timer the port sets: the chip then hands small answers (a
// single ACK) to the host after about this long instead of its default 16 ms.
inline constexpr unsigned char SERIAL_FTDI_LATENCY_MS = 1;
