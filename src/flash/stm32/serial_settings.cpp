// The baud-rate table and the reading of the "8e1"-style mode text.
#include <cctype>

#include "flash/stm32/serial.h"

namespace {

// Entry i is the rate for the serial_baud_t value i, so the order here has to follow those
// constants; both lookups below index by it.
constexpr unsigned baud_table[SERIAL_BAUD_COUNT] = {
    1200,    1800,    2400,    4800,    9600,    14400,   19200,   38400,   56000,
    57600,   115200,  128000,  230400,  256000,  460800,  500000,  576000,  921600,
    1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

}  // namespace

// Only exact rates match: 115200 sits at index 10 and gives 10, while 115201 gives
// SERIAL_BAUD_INVALID. Zero means leave the rate alone and is not searched for.
serial_baud_t serial_get_baud(unsigned baud) {
    if (baud == 0)
        return SERIAL_BAUD_KEEP;
    for (serial_baud_t i = 0; i < SERIAL_BAUD_COUNT; ++i) {
        if (baud_table[i] == baud)
            return i;
    }
    return SERIAL_BAUD_INVALID;
}

// The range check comes before the index, so a value outside the table gives 0 instead of a read
// past its ends.
unsigned serial_get_baud_int(serial_baud_t baud) {
    if (baud < 0 || baud >= SERIAL_BAUD_COUNT)
        return 0;
    return baud_table[baud];
}

serial_bits_t serial_get_bits(const char* mode) {
    if (!mode || !mode[0])
        return SERIAL_BITS_INVALID;
    // '8' - '5' is 3, and the cast below turns that into the constant, so SERIAL_BITS_5 to
    // SERIAL_BITS_8 have to be 0 to 3 in order.
    const int bits = mode[0] - '5';
    if (bits < 0 || bits > 3)
        return SERIAL_BITS_INVALID;
    return static_cast<serial_bits_t>(bits);
}

unsigned serial_get_bits_int(serial_bits_t bits) {
    switch (bits) {
        case SERIAL_BITS_5:
            return 5;
        case SERIAL_BITS_6:
            return 6;
        case SERIAL_BITS_7:
            return 7;
        case SERIAL_BITS_8:
            return 8;
        default:
            return 0;
    }
}

serial_parity_t serial_get_parity(const char* mode) {
    // The characters are tested left to right, so a text that ends early is never read past its
    // terminator.
    if (!mode || !mode[0] || !mode[1])
        return SERIAL_PARITY_INVALID;
    switch (std::tolower(static_cast<unsigned char>(mode[1]))) {
        case 'n':
            return SERIAL_PARITY_NONE;
        case 'e':
            return SERIAL_PARITY_EVEN;
        case 'o':
            return SERIAL_PARITY_ODD;
        default:
            return SERIAL_PARITY_INVALID;
    }
}

char serial_get_parity_str(serial_parity_t parity) {
    switch (parity) {
        case SERIAL_PARITY_NONE:
            return 'N';
        case SERIAL_PARITY_EVEN:
            return 'E';
        case SERIAL_PARITY_ODD:
            return 'O';
        default:
            return ' ';
    }
}

// Reads just the third character; whatever follows it is ignored, so "8e1x" is taken as one stop
// bit.
serial_stopbit_t serial_get_stopbit(const char* mode) {
    if (!mode || !mode[0] || !mode[1] || !mode[2])
        return SERIAL_STOPBIT_INVALID;
    switch (mode[2]) {
        case '1':
            return SERIAL_STOPBIT_1;
        case '2':
            return SERIAL_STOPBIT_2;
        default:
            return SERIAL_STOPBIT_INVALID;
    }
}

unsigned serial_get_stopbit_int(serial_stopbit_t stopbit) {
    switch (stopbit) {
        case SERIAL_STOPBIT_1:
            return 1;
        case SERIAL_STOPBIT_2:
            return 2;
        default:
            return 0;
    }
}
