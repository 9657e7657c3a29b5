// The bootloader port over one UART interface of an FTDI chip.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/stm32/serial.h"
#include "flash/stm32/tool_streams.h"
#include "ftdi/ftdi.h"

namespace {

// A read waits at most this long for the next byte.
constexpr int READ_TIMEOUT_MS = 5000;

// Frees the context and yields the null that serial_open returns. An already opened device has to
// be closed before this call.
serial_t* fail_open(ftdi_context* ctx) {
    ftdi_free(ctx);
    return nullptr;
}

serial_t* port_serial(bootloader_port* port) {
    return static_cast<serial_t*>(port->priv);
}

}  // namespace

// Tries the location form first, then the index form. The returned record owns the context and the
// open device, and serial_close releases both.
serial_t* serial_open(const char* device) {
    int vid = 0, pid = 0, iface = 0, index = 0;
    char location[64] = "";
    bool by_location = false;
    // %i takes decimal and 0x-prefixed numbers alike, and %63s leaves room for the terminator in
    // location. Only four conversions mean that a location was given.
    if (sscanf(device, "%i:%i:%i/%63s", &vid, &pid, &iface, location) == 4) {
        by_location = true;
    } else {
        // The first scan may have stored an interface before it stopped at the missing slash, so
        // the defaults are set again. For "0x0403:0x6010:2" the second scan then sets iface to 2
        // and index stays 0.
        iface = INTERFACE_ANY;  // a text with only vendor and product takes any interface
        index = 0;
        if (sscanf(device, "%i:%i:%i:%i", &vid, &pid, &iface, &index) < 2) {
            fprintf(stm32_err(), "invalid device string\n");
            return nullptr;
        }
    }

    ftdi_context* ctx = ftdi_new();
    if (!ctx)
        return nullptr;
    // A failed enumeration leaves an empty context; the open below then fails.
    ftdi_init(ctx);
    // The interface is selected before the open, which claims the selected one.
    if (ftdi_set_interface(ctx, iface) != 0) {
        fprintf(stm32_err(), "Error setting interface 0\n");
        return fail_open(ctx);
    }
    const int opened = by_location ? ftdi_usb_open_location(ctx, vid, pid, location)
                                   : ftdi_usb_open_desc_index(ctx, vid, pid, nullptr, nullptr,
                                                              static_cast<unsigned>(index));
    if (opened != 0) {
        fprintf(stm32_err(), "Error opening USB device\n");
        return fail_open(ctx);
    }
    // Zeroed memory makes setup_str an empty string until serial_ftdi_open fills it in.
    auto* h = static_cast<serial_t*>(calloc(1, sizeof(serial_t)));
    if (!h) {
        // From here on the device is open, so it is closed before the context is freed.
        ftdi_usb_close(ctx);
        return fail_open(ctx);
    }
    h->ctx = ctx;
    return h;
}

// Null is accepted. The flush and close results are ignored so that the memory is released even
// when the device is already gone; the context goes last because both calls use it.
void serial_close(serial_t* h) {
    if (!h)
        return;
    ftdi_tcioflush(h->ctx);
    ftdi_usb_close(h->ctx);
    ftdi_free(h->ctx);
    free(h);
}

namespace {

// Resets the chip and drops buffered bytes before applying the line settings, so that old input is
// not taken for an answer. On failure the device stays open and the caller closes it.
port_err_t configure(serial_t* h, unsigned rate, unsigned bits, serial_parity_t parity,
                     unsigned stop) {
    if (ftdi_usb_reset(h->ctx) != 0) {
        fprintf(stm32_err(), "Error: Failed to reset FTDI USB device\n");
        return PORT_ERR_UNKNOWN;
    }
    if (ftdi_tcioflush(h->ctx) != 0) {
        fprintf(stm32_err(), "Failed to purge buffers on FTDI USB device\n");
        return PORT_ERR_UNKNOWN;
    }
    if (ftdi_set_baudrate(h->ctx, static_cast<int>(rate)) != 0) {
        fprintf(stm32_err(), "Failed to set baud rate\n");
        return PORT_ERR_UNKNOWN;
    }
    const int ftdi_parity = parity == SERIAL_PARITY_EVEN  ? EVEN
                            : parity == SERIAL_PARITY_ODD ? ODD
                                                          : NONE;
    // Any stop-bit count other than 2 selects one stop bit.
    const int ftdi_stop = stop == 2 ? STOP_BIT_2 : STOP_BIT_1;
    if (ftdi_set_line_property(h->ctx, static_cast<int>(bits), ftdi_stop, ftdi_parity) != 0) {
        fprintf(stm32_err(), "Failed to set line properties\n");
        return PORT_ERR_UNKNOWN;
    }
    // Every command waits for a one-byte answer; at the chip's default 16 ms
    // latency those waits would dominate the transfer time. A chip that keeps
    // its default still works, only more slowly.
    if (ftdi_set_latency_timer(h->ctx, SERIAL_FTDI_LATENCY_MS) != 0)
        fprintf(stm32_err(), "Warning: failed to set the latency timer, transfers will be slow\n");
    return PORT_ERR_OK;
}

}  // namespace

// Checks the settings, opens the device and configures it. port->priv is set only on success, and
// each failure after the open closes the device again, so the caller has nothing to clean up.
port_err_t serial_ftdi_open(bootloader_port* port, port_options* ops) {
    if (ops->baudRate == SERIAL_BAUD_INVALID)
        return PORT_ERR_BAUD;
    // Keeping the rate skips configure altogether: the serial mode is not examined, the latency
    // timer is not set and the settings text stays empty.
    if (ops->baudRate == SERIAL_BAUD_KEEP) {
        serial_t* h = serial_open(ops->device);
        if (!h)
            return PORT_ERR_UNKNOWN;
        port->priv = h;
        return PORT_ERR_OK;
    }
    // The mode text is checked before the device is opened, so a bad mode never touches the
    // hardware.
    const serial_bits_t bits = serial_get_bits(ops->serial_mode);
    const serial_parity_t parity = serial_get_parity(ops->serial_mode);
    const serial_stopbit_t stop = serial_get_stopbit(ops->serial_mode);
    if (bits == SERIAL_BITS_INVALID || parity == SERIAL_PARITY_INVALID ||
        stop == SERIAL_STOPBIT_INVALID)
        return PORT_ERR_UNKNOWN;

    serial_t* h = serial_open(ops->device);
    if (!h)
        return PORT_ERR_UNKNOWN;
    // Indices 0 to 25 are real table entries; index 1 is refused here as well, before the rate is
    // looked up.
    if (ops->baudRate < 0 || ops->baudRate >= SERIAL_BAUD_COUNT || ops->baudRate == 1) {
        serial_close(h);
        return PORT_ERR_BAUD;
    }
    const unsigned bits_int = serial_get_bits_int(bits);
    const unsigned stop_int = serial_get_stopbit_int(stop);
    // Modes with 5 or 6 data bits are valid text but are not accepted by this port.
    if (bits_int < 7) {
        serial_close(h);
        return PORT_ERR_UNKNOWN;
    }
    const unsigned rate = serial_get_baud_int(ops->baudRate);
    if (configure(h, rate, bits_int, parity, stop_int) != PORT_ERR_OK) {
        serial_close(h);
        return PORT_ERR_UNKNOWN;
    }
    // "115200 8E1" has 10 characters and fills the 11-byte buffer exactly, terminator included.
    snprintf(h->setup_str, sizeof h->setup_str, "%u %d%c%d", rate, static_cast<int>(bits_int),
             serial_get_parity_str(parity), static_cast<int>(stop_int));
    port->priv = h;
    return PORT_ERR_OK;
}

// Clearing priv makes a second close return PORT_ERR_UNKNOWN instead of freeing the record twice.
port_err_t serial_ftdi_close(bootloader_port* port) {
    serial_t* h = port_serial(port);
    if (!h)
        return PORT_ERR_UNKNOWN;
    serial_close(h);
    port->priv = nullptr;
    return PORT_ERR_OK;
}

// Discards what is buffered in both directions, so an answer still on its way in may be lost too.
port_err_t serial_ftdi_flush(bootloader_port* port) {
    serial_t* h = port_serial(port);
    if (!h)
        return PORT_ERR_UNKNOWN;
    return ftdi_tcioflush(h->ctx) == 0 ? PORT_ERR_OK : PORT_ERR_UNKNOWN;
}

// Succeeds only when all nbyte bytes have arrived. The timeout starts anew with each call below,
// so a slow but steady sender can take longer in total. After a timeout the bytes already received
// are in buf, but their number is not reported.
port_err_t serial_ftdi_read(bootloader_port* port, void* buf, size_t nbyte) {
    serial_t* h = port_serial(port);
    if (!h)
        return PORT_ERR_UNKNOWN;
    auto* pos = static_cast<unsigned char*>(buf);
    while (nbyte) {
        // The cap is applied before the cast, so a large size_t cannot turn into a negative int.
        // For 70000 bytes the first request is 65536.
        const int want = nbyte > 0x10000 ? 0x10000 : static_cast<int>(nbyte);
        const int r = ftdi_read_data_with_timeout(h->ctx, pos, want, READ_TIMEOUT_MS);
        if (r == 0)
            return PORT_ERR_TIMEDOUT;
        // A count above the request would make the unsigned nbyte wrap around and the loop run
        // past the buffer.
        if (r < 0 || r > want)
            return PORT_ERR_UNKNOWN;
        pos += r;
        nbyte -= static_cast<size_t>(r);
    }
    return PORT_ERR_OK;
}

// Sends in pieces of at most 64 KB and goes on after partial writes. An error does not tell how
// much was already sent.
port_err_t serial_ftdi_write(bootloader_port* port, const void* buf, size_t nbyte) {
    serial_t* h = port_serial(port);
    if (!h)
        return PORT_ERR_UNKNOWN;
    const auto* pos = static_cast<const unsigned char*>(buf);
    while (nbyte) {
        const int want = nbyte > 0x10000 ? 0x10000 : static_cast<int>(nbyte);
        const int r = ftdi_write_data(h->ctx, pos, want);
        // Zero progress is an error here, since there is no timeout that would end the loop.
        if (r <= 0 || r > want)
            return PORT_ERR_UNKNOWN;
        pos += r;
        nbyte -= static_cast<size_t>(r);
    }
    return PORT_ERR_OK;
}

// The level is handed to the modem-line call unchanged. A break request reports success without
// doing anything, so callers cannot rely on it to signal the device.
port_err_t serial_ftdi_gpio(bootloader_port* port, serial_gpio_t n, int level) {
    serial_t* h = port_serial(port);
    if (!h)
        return PORT_ERR_UNKNOWN;
    switch (n) {
        case GPIO_RTS:
            return ftdi_setrts(h->ctx, level) == 0 ? PORT_ERR_OK : PORT_ERR_UNKNOWN;
        case GPIO_DTR:
            return ftdi_setdtr(h->ctx, level) == 0 ? PORT_ERR_OK : PORT_ERR_UNKNOWN;
        case GPIO_BRK:
            return PORT_ERR_OK;  // the chip offers no break through this layer
        default:
            return PORT_ERR_UNKNOWN;
    }
}

// The text lives inside the serial record, so the pointer is valid only until the port is closed.
const char* serial_ftdi_get_cfg_str(bootloader_port* port) {
    serial_t* h = port_serial(port);
    return h ? h->setup_str : "INVALID";
}
