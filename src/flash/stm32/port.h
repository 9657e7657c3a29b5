#pragma once
// The transport under the bootloader protocol: a record of a name, flags and
// operations. The ports themselves (FTDI serial, an I2C placeholder) live in
// port.cpp and serial_ftdi.cpp.
#include <cstddef>
#include <cstdint>

// Port result codes.
enum port_err_t {
    PORT_ERR_OK = 0,
    PORT_ERR_NODEV = 1,     // no such device
    PORT_ERR_TIMEDOUT = 2,  // nothing arrived in time
    PORT_ERR_BAUD = 3,      // baud rate not supported
    PORT_ERR_UNKNOWN = 4,
};

// Port flags.
inline constexpr unsigned PORT_BYTE = 1;      // lengths are read byte by byte
inline constexpr unsigned PORT_GVR_ETX = 2;   // Get Version answers with three bytes
inline constexpr unsigned PORT_CMD_INIT = 4;  // send INIT before the first command
inline constexpr unsigned PORT_RETRY = 8;     // a timed-out read may be retried

// Modem lines for the gpio operation.
enum serial_gpio_t {
    GPIO_RTS = 1,
    GPIO_DTR = 2,
    GPIO_BRK = 3,
};

// Index into the baud-rate table (serial.h).
using serial_baud_t = int;

struct port_options {
    const char* device;
    serial_baud_t baudRate;
    const char* serial_mode;
    int bus_addr;
    int rx_frame_max;
    int tx_frame_max;
};

// Get answer length per bootloader version; a zero length ends the list.
struct varlen_cmd {
    uint8_t version;
    uint8_t length;
};

struct bootloader_port {
    const char* name;
    unsigned flags;
    port_err_t (*open)(bootloader_port* port, port_options* ops);
    port_err_t (*close)(bootloader_port* port);
    port_err_t (*flush)(bootloader_port* port);
    port_err_t (*read)(bootloader_port* port, void* buf, size_t nbyte);
    port_err_t (*write)(bootloader_port* port, const void* buf, size_t nbyte);
    port_err_t (*gpio)(bootloader_port* port, serial_gpio_t n, int level);
    const char* (*get_cfg_str)(bootloader_port* port);
    const varlen_cmd* cmd_get_reply;
    void* priv;
};

// The ports in the order port_open tries them, ended by null.
extern bootloader_port* const ports[];

// Opens the first port that takes the device text of the options.
port_err_t port_open(port_options* ops, bootloader_port** outport);
