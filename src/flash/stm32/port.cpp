// The port table and port_open.
#include <cstdio>

#include "flash/stm32/port.h"
#include "flash/stm32/tool_streams.h"

port_err_t serial_ftdi_open(bootloader_port* port, port_options* ops);
port_err_t serial_ftdi_close(bootloader_port* port);
port_err_t serial_ftdi_flush(bootloader_port* port);
port_err_t serial_ftdi_read(bootloader_port* port, void* buf, size_t nbyte);
port_err_t serial_ftdi_write(bootloader_port* port, const void* buf, size_t nbyte);
port_err_t serial_ftdi_gpio(bootloader_port* port, serial_gpio_t n, int level);
const char* serial_ftdi_get_cfg_str(bootloader_port* port);

namespace {

// No I2C bus is reachable from this program: the port never finds a device.
port_err_t i2c_open(bootloader_port*, port_options*) {
    return PORT_ERR_NODEV;
}

bootloader_port port_serial = {
    "serial_ftdi",
    PORT_BYTE | PORT_GVR_ETX | PORT_CMD_INIT | PORT_RETRY,
    serial_ftdi_open,
    serial_ftdi_close,
    serial_ftdi_flush,
    serial_ftdi_read,
    serial_ftdi_write,
    serial_ftdi_gpio,
    serial_ftdi_get_cfg_str,
    nullptr,
    nullptr,
};

bootloader_port port_i2c = {
    "i2c", 0, i2c_open, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

bootloader_port* const ports[] = {&port_serial, &port_i2c, nullptr};

namespace {

// The port this thread opened: a copy of the table's entry, whose private
// part (the open device) is this thread's own, so that tools on several
// threads each keep their device.
thread_local bootloader_port t_port;

}  // namespace

port_err_t port_open(port_options* ops, bootloader_port** outport) {
    for (bootloader_port* const* port = ports; *port; ++port) {
        t_port = **port;
        const port_err_t ret = t_port.open(&t_port, ops);
        if (ret == PORT_ERR_OK) {
            *outport = &t_port;
            return PORT_ERR_OK;
        }
        if (ret == PORT_ERR_NODEV)
            continue;
        if (ret == PORT_ERR_BAUD)
            fprintf(stm32_err(), "Unsupported baud rate\n");
        fprintf(stm32_err(), "Error probing interface \"%s\"\n", (*port)->name);
    }
    fprintf(stm32_err(), "Cannot handle device \"%s\"\n", ops->device);
    return PORT_ERR_UNKNOWN;
}
