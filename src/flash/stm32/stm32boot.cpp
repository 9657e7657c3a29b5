// The bootloader tool's run: options, device information, the action, start
// and reset.
#include "flash/stm32/stm32boot.h"

#include <getopt.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "flash/stm32/image_check.h"
#include "flash/stm32/parsers.h"
#include "flash/stm32/serial.h"
#include "flash/stm32/stm32_verify.h"
#include "flash/stm32/tool_streams.h"

namespace {

// The values index action_names, so both lists must keep the same order. ACT_NONE means that no
// action option has been seen. Such a run still connects and prints the device information, and
// do_action then reports success.
enum actions {
    ACT_NONE = 0,
    ACT_READ,
    ACT_WRITE,
    ACT_WRITE_UNPROTECT,
    ACT_READ_PROTECT,
    ACT_READ_UNPROTECT,
    ACT_ERASE_ONLY,
    ACT_CRC,
};

// Used by set_action for its conflict message. Both names printed there belong to real actions, so
// the empty entry for ACT_NONE just keeps the indexes aligned.
const char* const action_names[] = {
    "",
    "memory read",
    "memory write",
    "write unprotect",
    "read protect",
    "read unprotect",
    "flash erase",
    "memory crc",
};

// Everything one run of the tool keeps; reset at the start of every run.
// One per thread, so that tools on several threads (several devices) run
// side by side.
struct ToolState {
    // The handle that stm32_init makes once the chip has answered. Code that reads stm->dev, such
    // as the page helpers and the range functions, may run only after that.
    stm32_handle* stm = nullptr;
    void* p_st = nullptr;
    const parser_t* parser = nullptr;
    bootloader_port* port = nullptr;
    // A null device doubles as the sign that no device argument has been seen yet. The last two
    // numbers are the largest RX and TX frames. -F can lower them but not raise them.
    port_options port_opts = {nullptr, SERIAL_BAUD_57600, "8e1", 0, 256, 258};
    int action = ACT_NONE;
    uint32_t spage = 0;
    uint32_t npages = 0;
    // Set by -e 0, and by compute_range when the start address lies outside the flash.
    bool no_erase = false;
    bool verify = false;
    int retry = 10;
    bool exec_flag = false;
    uint32_t execute = 0;
    bool init_flag = true;
    bool use_stdinout = false;
    bool force_binary = false;
    bool reset_flag = false;
    const char* gpio_seq = nullptr;
    // 0 means that no address is known, and 1 stands for an explicit address 0. After open_parser,
    // run() may put the image's own address here, so a nonzero value does not prove that -S was
    // given. range_given tells that.
    uint32_t start_addr = 0;
    // The length from -S or, failing that, the image size that run() stores for the printed Size
    // line. length_given tells the two apart, and compute_range needs the difference.
    uint32_t readwrite_len = 0;
    const char* filename = nullptr;
    FILE* out = stdout;
    FILE* err = stderr;
    // Which of -s, -e and -S were given, and whether -S carried a length.
    bool spage_given = false;
    bool npages_given = false;
    bool range_given = false;
    bool length_given = false;
};

// Functions here reach the state through this variable instead of taking it as a parameter, so
// they must run on the thread that called stm32boot_main.
thread_local ToolState tool;

// getopt() keeps its place in process-wide variables: one parse at a time.
std::mutex& getopt_mutex() {
    // A local static is created once, and safely even when several threads make the first call
    // together.
    static std::mutex mutex;
    return mutex;
}

// Closes whatever the run got as far as opening, which is why run() can simply return false at any
// step. The chip handle goes before the port it was made with. Clearing the pointers keeps a
// second call from closing the parser or the port twice.
void release_all() {
    if (tool.p_st && tool.parser)
        tool.parser->close(tool.p_st);
    tool.p_st = nullptr;
    stm32_close(tool.stm);
    tool.stm = nullptr;
    if (tool.port)
        tool.port->close(tool.port);
    tool.port = nullptr;
}

// Naming the same action twice is accepted. With "-w a -w b" the second file name replaces the
// first, while "-r a -w b" is refused here.
bool set_action(int action) {
    if (tool.action != ACT_NONE && tool.action != action) {
        fprintf(tool.err,
                "ERROR: Invalid options !\n\tCan't execute \"%s\" and \"%s\" at the same "
                "time.\n",
                action_names[tool.action], action_names[action]);
        return false;
    }
    tool.action = action;
    return true;
}

void range_conflict() {
    fprintf(tool.err,
            "ERROR: Invalid options, can't specify start page / num pages and start "
            "address/length\n");
}

// Reads RX[:TX], decimal or 0x hex. A missing TX keeps its present value, 0 selects the default,
// and values above the limits are cut down with a warning: "128" gives 128 and 258, "0:0" gives
// 256 and 258, and "300:300" also ends at 256 and 258.
bool parse_frames(const char* arg) {
    char* rest = nullptr;
    long rx = strtol(arg, &rest, 0);
    long tx = tool.port_opts.tx_frame_max;
    if (*rest == ':')
        tx = strtol(rest + 1, nullptr, 0);
    if (rx < 0 || tx < 0) {
        fprintf(tool.err, "ERROR: Invalid negative value for option -F\n");
        return false;
    }
    if (rx == 0)
        rx = 256;
    if (tx == 0)
        tx = 258;
    // do_write takes 2 from the TX frame and rounds down to whole words. A frame of 6 leaves one
    // word of data, but 5 would leave (5 - 2) & ~3 = 0 and the write loop could not advance.
    if (rx < 20 || tx < 6) {
        fprintf(tool.err, "ERROR: current code cannot work with small frames.\n");
        fprintf(tool.err, "min(RX) = 20, min(TX) = 6\n");
        return false;
    }
    if (rx > 256) {
        fprintf(tool.err, "WARNING: Ignore RX length in option -F\n");
        rx = 256;
    }
    if (tx > 258) {
        fprintf(tool.err, "WARNING: Ignore TX length in option -F\n");
        tx = 258;
    }
    tool.port_opts.rx_frame_max = static_cast<int>(rx);
    tool.port_opts.tx_frame_max = static_cast<int>(tx);
    return true;
}

// Reads address[:length]. "0x08004000:0x100" sets the start, the length and both flags, while
// "0x08004000" leaves length_given false, so the range later runs to the end of the memory region.
// A length written as 0 is an error and does not mean "no length".
bool parse_range(const char* arg) {
    char* rest = nullptr;
    const uint32_t start = static_cast<uint32_t>(strtoul(arg, &rest, 0));
    if (*rest == ':') {
        tool.readwrite_len = static_cast<uint32_t>(strtoul(rest + 1, nullptr, 0));
        if (tool.readwrite_len == 0) {
            fprintf(tool.err, "ERROR: Invalid options, can't specify zero length\n");
            return false;
        }
        tool.length_given = true;
    }
    if (start & 3) {
        fprintf(tool.err, "ERROR: Start address must be word-aligned\n");
        return false;
    }
    // The marker cannot collide with a real address, because the alignment test above has already
    // refused 1.
    tool.start_addr = start == 0 ? 1 : start;  // 1 stands for an explicit 0
    tool.range_given = true;
    return true;
}

}  // namespace

void show_help(const char* name) {
    const char* const lines[] = {
        "Usage: %s [-bvngfhc] [-[rw] filename] [tty_device | i2c_device]",
        "\t-a bus_address\tBus address (e.g. for I2C port)",
        "\t-b rate\t\tBaud rate (default 57600)",
        "\t-m mode\t\tSerial port mode (default 8e1)",
        "\t-r filename\tRead flash to file (or - stdout)",
        "\t-w filename\tWrite flash from file (or - stdout)",
        "\t-C\t\tCompute CRC of flash content",
        "\t-u\t\tDisable the flash write-protection",
        "\t-j\t\tEnable the flash read-protection",
        "\t-k\t\tDisable the flash read-protection",
        "\t-o\t\tErase only",
        "\t-e n\t\tOnly erase n pages before writing the flash",
        "\t-v\t\tVerify writes",
        "\t-n count\tRetry failed writes up to count times (default 10)",
        "\t-g address\tStart execution at specified address (0 = flash start)",
        "\t-S address[:length]\tSpecify start address and optionally length for",
        "\t                   \tread/write/erase operations",
        "\t-F RX_length[:TX_length]  Specify the max length of RX and TX frame",
        "\t-s start_page\tFlash at specified page (0 = flash start)",
        "\t-f\t\tForce binary parser",
        "\t-h\t\tShow this help",
        "\t-c\t\tResume the connection (don't send initial INIT)",
        "\t\t\t*Baud rate must be kept the same as the first init*",
        "\t\t\tThis is useful if the reset fails",
        "\t-R\t\tReset device at exit.",
        "\t-i GPIO_string\tGPIO sequence to enter/exit bootloader mode",
        "\t\t\tGPIO_string=[entry_seq][:[exit_seq]]",
        "\t\t\tsequence=[[-]signal]&|,[sequence]",
        "",
        "GPIO sequence:",
        "\tThe following signals can appear in a sequence:",
        "\t  Integer number representing GPIO pin",
        "\t  'dtr', 'rts' or 'brk' representing serial port signal",
        "\tThe sequence can use the following delimiters:",
        "\t  ',' adds 100 ms delay between signals",
        "\t  '&' adds no delay between signals",
        "\tThe following modifiers can be prepended to a signal:",
        "\t  '-' reset signal (low) instead of setting it (high)",
        "",
        "Examples:",
        "\tGet device information:",
        "\t\t%s /dev/ttyS0",
        "\t  or:",
        "\t\t%s /dev/i2c-0",
        "",
        "\tWrite with verify and then start execution:",
        "\t\t%s -w filename -v -g 0x0 /dev/ttyS0",
        "",
        "\tRead flash to file:",
        "\t\t%s -r filename /dev/ttyS0",
        "",
        "\tRead 100 bytes of flash from 0x1000 to stdout:",
        "\t\t%s -r - -S 0x1000:100 /dev/ttyS0",
        "",
        "\tStart execution:",
        "\t\t%s -g 0x0 /dev/ttyS0",
        "",
        "\tGPIO sequence:",
        "\t- entry sequence: GPIO_3=low, GPIO_2=low, 100ms delay, GPIO_2=high",
        "\t- exit sequence: GPIO_3=high, GPIO_2=low, 300ms delay, GPIO_2=high",
        "\t\t%s -i '-3&-2,2:3&-2,,,2' /dev/ttyS0",
        "\tGPIO sequence adding delay after port opening:",
        "\t- entry sequence: delay 500ms",
        "\t- exit sequence: rts=high, dtr=low, 300ms delay, GPIO_2=high",
        "\t\t%s -R -i ',,,,,:rts&-dtr,,,2' /dev/ttyS0",
    };
    // The text is copied by hand and not used as a format string, so a line may hold any number of
    // program names and any other percent sign is printed as it is. Looking at p[1] is in bounds
    // because p[0] is not the terminator.
    for (const char* line : lines) {
        // Every placeholder in a line is the program name.
        for (const char* p = line; *p; ++p) {
            if (p[0] == '%' && p[1] == 's') {
                fputs(name, tool.err);
                ++p;
            } else {
                fputc(*p, tool.err);
            }
        }
        fputc('\n', tool.err);
    }
}

// Fills the thread's ToolState and returns 0, or 1 after printing the reason. Several fields keep
// pointers into argv (file name, device, serial mode, GPIO sequence), so the argument strings must
// stay alive and unchanged until the run ends. The caller holds getopt_mutex, since optind and
// optarg are shared by the whole process.
int parse_options(int argc, char** argv) {
    optind = 0;  // start afresh from argv[1], also after an earlier run
    int c;
    while ((c = getopt(argc, argv, "a:b:m:r:w:e:vn:g:jkfcChuos:S:F:i:R")) != -1) {
        switch (c) {
            case 'a':
                tool.port_opts.bus_addr = static_cast<int>(strtoul(optarg, nullptr, 0));
                break;
            case 'b': {
                const unsigned rate = static_cast<unsigned>(strtoul(optarg, nullptr, 0));
                tool.port_opts.baudRate = serial_get_baud(rate);
                if (tool.port_opts.baudRate == SERIAL_BAUD_INVALID) {
                    fprintf(tool.err, "Invalid baud rate, valid options are:\n");
                    for (serial_baud_t i = 0; i < SERIAL_BAUD_COUNT; ++i)
                        fprintf(tool.err, " %d\n", serial_get_baud_int(i));
                    return 1;
                }
                break;
            }
            case 'm':
                // Exactly three characters are wanted, as in "8e1": data bits, parity and stop
                // bits. The length is tested first, so the helpers see a string of the expected
                // shape.
                if (strlen(optarg) != 3 || serial_get_bits(optarg) == SERIAL_BITS_INVALID ||
                    serial_get_parity(optarg) == SERIAL_PARITY_INVALID ||
                    serial_get_stopbit(optarg) == SERIAL_STOPBIT_INVALID) {
                    fprintf(tool.err, "Invalid serial mode\n");
                    return 1;
                }
                tool.port_opts.serial_mode = optarg;
                break;
            case 'r':
            case 'w':
                if (!set_action(c == 'r' ? ACT_READ : ACT_WRITE))
                    return 1;
                tool.filename = optarg;
                // Standard input may be a pipe that cannot be read a second time, so the attempt
                // to open it as HEX before falling back to binary is ruled out here.
                if (strcmp(optarg, "-") == 0) {
                    tool.use_stdinout = true;
                    tool.force_binary = true;
                }
                break;
            case 'C':
            case 'u':
            case 'j':
            case 'k':
            case 'o': {
                const int action = c == 'C'   ? ACT_CRC
                                   : c == 'u' ? ACT_WRITE_UNPROTECT
                                   : c == 'j' ? ACT_READ_PROTECT
                                   : c == 'k' ? ACT_READ_UNPROTECT
                                              : ACT_ERASE_ONLY;
                if (!set_action(action))
                    return 1;
                break;
            }
            case 'e': {
                // -S excludes -s and -e whichever comes first on the command line: these two test
                // range_given, and -S tests their flags.
                if (tool.range_given) {
                    range_conflict();
                    return 1;
                }
                const unsigned long n = strtoul(optarg, nullptr, 0);
                // The limit also keeps the sum of first page and page count in compute_page_range
                // far from overflowing 32 bits.
                if (n > 0xFFFF) {
                    fprintf(tool.err,
                            "ERROR: You need to specify a page count between 0 and 0xffff");
                    return 1;
                }
                tool.npages = static_cast<uint32_t>(n);
                tool.npages_given = true;
                // npages stays 0, which compute_page_range reads as "to the end of the flash". So
                // -e 0 turns off the erase but does not make the range empty.
                if (n == 0)
                    tool.no_erase = true;
                break;
            }
            case 'v':
                tool.verify = true;
                break;
            case 'n':
                tool.retry = static_cast<int>(strtoul(optarg, nullptr, 0));
                break;
            case 'g':
                tool.execute = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
                // 0 passes this test and later stands for the start of the flash, which is not
                // known until the chip has been identified.
                if (tool.execute % 4 != 0) {
                    fprintf(tool.err, "ERROR: Execution address must be word-aligned\n");
                    return 1;
                }
                tool.exec_flag = true;
                break;
            case 's':
                if (tool.range_given) {
                    range_conflict();
                    return 1;
                }
                // The page number cannot be judged yet, because the page table depends on the
                // chip. compute_page_range checks it.
                tool.spage = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
                tool.spage_given = true;
                break;
            case 'S':
                if (tool.spage_given || tool.npages_given) {
                    range_conflict();
                    return 1;
                }
                if (!parse_range(optarg))
                    return 1;
                break;
            case 'F':
                if (!parse_frames(optarg))
                    return 1;
                break;
            case 'f':
                tool.force_binary = true;
                break;
            case 'c':
                tool.init_flag = false;
                break;
            case 'R':
                tool.reset_flag = true;
                break;
            case 'i':
                tool.gpio_seq = optarg;
                break;
            case 'h':
                show_help(argv[0]);
                exit(0);
            default:
                break;  // getopt has complained already
        }
    }

    // What getopt leaves over is the device name. Exactly one is accepted: a second is refused
    // inside the loop, and none at all just after it.
    for (int i = optind; i < argc; ++i) {
        if (tool.port_opts.device) {
            fprintf(tool.err, "ERROR: Invalid parameter specified\n");
            show_help(argv[0]);
            return 1;
        }
        tool.port_opts.device = argv[i];
    }
    if (!tool.port_opts.device) {
        fprintf(tool.err, "ERROR: Device not specified\n");
        show_help(argv[0]);
        return 1;
    }
    // This waits until all options are read, because -v may stand before -w on the command line.
    if (tool.verify && tool.action != ACT_WRITE) {
        fprintf(tool.err, "ERROR: Invalid usage, -v is only valid when writing\n");
        show_help(argv[0]);
        return 1;
    }
    return 0;
}

// The page that holds the address, by the page table of the connected chip. Pages may differ in
// size, so the number cannot be had by a plain division.
uint32_t flash_addr_to_page_floor(uint32_t addr) {
    return stm32_addr_to_page_floor(tool.stm->dev, addr);
}

// Rounds up to a page boundary, so given an exclusive end address it yields the page after the
// last one used. For the end of the flash that is the number of pages.
uint32_t flash_addr_to_page_ceil(uint32_t addr) {
    return stm32_addr_to_page_ceil(tool.stm->dev, addr);
}

// Plays at most l characters of s and stops at the first failure with 1. For "rts&-dtr,," it sets
// rts to 1, dtr to 0 straight after, then waits twice 100 ms. The length is needed because an
// entry sequence ends at a colon and not at a terminator.
int gpio_sequence(bootloader_port* port, const char* s, size_t l) {
    fprintf(tool.out, "\nGPIO sequence start\n");
    int ret = 0;
    size_t i = 0;
    while (i < l && s[i] != '\0') {
        if (s[i] == ',') {
            // 100,000,000 ns is 100 ms. When a signal interrupts the sleep, nanosleep writes the
            // remaining time back into the same variable, so the loop sleeps just the rest.
            struct timespec delay = {0, 100 * 1000 * 1000};
            while (nanosleep(&delay, &delay) != 0) {
            }
            fprintf(tool.out, " delay %i us\n", 100000);
            ++i;
            continue;
        }
        if (s[i] == '&') {
            ++i;
            continue;
        }
        int level = 1;
        if (s[i] == '-') {
            level = 0;
            ++i;
            if (i >= l || s[i] == '\0') {
                fprintf(tool.err, "Invalid sequence %.*s\n", static_cast<int>(l), s);
                ret = 1;
                break;
            }
        }
        // The whole number is read so that the message can name the pin, but numbered pins are not
        // driven here: the sequence ends with an error.
        if (s[i] >= '0' && s[i] <= '9') {
            int gpio = 0;
            while (i < l && s[i] >= '0' && s[i] <= '9')
                gpio = gpio * 10 + (s[i++] - '0');
            fprintf(tool.out, " setting gpio %i to %i... ", gpio, level);
            fprintf(tool.err, "GPIO control only available in Linux\n");
            printStatus(tool.out, 1);
            ret = 1;
            break;
        }
        // i is below l at this point, so the subtraction cannot wrap, and the test keeps the
        // comparison inside the given part. Once a name has matched, its first letter is enough to
        // tell the three signals apart.
        if (l - i >= 3 &&
            (!strncmp(s + i, "rts", 3) || !strncmp(s + i, "dtr", 3) || !strncmp(s + i, "brk", 3))) {
            const serial_gpio_t line = s[i] == 'r' ? GPIO_RTS : s[i] == 'd' ? GPIO_DTR : GPIO_BRK;
            fprintf(tool.out, " setting port signal %.3s to %i... ", s + i, level);
            const int status = port->gpio(port, line, level) == PORT_ERR_OK ? 0 : 1;
            printStatus(tool.out, status);
            if (status) {
                ret = 1;
                break;
            }
            i += 3;
            continue;
        }
        fprintf(tool.err, "Character '%c' is not a valid signal or separator\n", s[i]);
        ret = 1;
        break;
    }
    fprintf(tool.out, "GPIO sequence end\n\n");
    return ret;
}

int init_bl_entry(bootloader_port* port, const char* seq) {
    if (!seq || seq[0] == '\0')
        return 0;
    if (seq[0] == ':')
        return 1;
    // The part before the colon is the entry sequence. In "rts&-dtr:dtr" its length is 8, and the
    // "dtr" after the colon is left for the exit functions.
    const char* colon = strchr(seq, ':');
    const size_t len = colon ? static_cast<size_t>(colon - seq) : strlen(seq);
    return gpio_sequence(port, seq, len);
}

// Without a colon the chip is reset through the bootloader handle. With one, the exit sequence on
// the port's signals takes the place of that command. An empty exit part counts as failure, and
// stm32boot_main then fails the run even if the programming succeeded.
int init_bl_exit(stm32_handle* stm, bootloader_port* port, const char* seq) {
    const char* colon = seq ? strchr(seq, ':') : nullptr;
    if (!colon)
        return stm32_reset_device(stm) == STM32_ERR_OK ? 0 : 1;
    if (colon[1] == '\0')
        return 1;
    return gpio_sequence(port, colon + 1, strlen(colon + 1));
}

// The exit for a run that has no chip handle or wants no reset: it can play the sequence but has
// no reset command to fall back on.
int gpio_bl_exit(bootloader_port* port, const char* seq) {
    const char* colon = seq ? strchr(seq, ':') : nullptr;
    if (!colon || colon[1] == '\0')
        return 1;
    return gpio_sequence(port, colon + 1, strlen(colon + 1));
}

void sighandler(int s) {
    fprintf(tool.err, "\nCaught signal %d\n", s);
    release_all();
    exit(1);
}

namespace {

// Opens the parser of the action; false after its message.
bool open_parser() {
    // A write tries HEX first unless binary is forced, and tool.p_st still being null is what
    // leads on to the binary parser. On failure a parser may stay in tool, where release_all
    // closes it.
    const bool writing = tool.action == ACT_WRITE;
    if (writing && !tool.force_binary) {
        tool.parser = &PARSER_HEX;
        tool.p_st = tool.parser->init();
        if (!tool.p_st) {
            fprintf(tool.err, "%s Parser failed to initialize\n", tool.parser->name);
            return false;
        }
        const parser_err_t perr = tool.parser->open(tool.p_st, tool.filename, false);
        // A file that is not HEX at all is a raw image; one that begins like
        // HEX but is damaged must not be written as raw bytes.
        if (perr == PARSER_ERR_INVALID_FILE && !hex_looks_like(tool.filename)) {
            tool.parser->close(tool.p_st);  // not a HEX file: take it as raw binary
            // Null here makes the test below choose the binary parser, and keeps release_all from
            // closing the HEX state again.
            tool.p_st = nullptr;
        } else if (perr != PARSER_ERR_OK) {
            if (perr == PARSER_ERR_SYSTEM)
                perror(tool.filename);
            fprintf(tool.err, "%s ERROR: %s\n", tool.parser->name, parser_errstr(perr));
            return false;
        }
    }
    if (!tool.p_st) {
        tool.parser = &PARSER_BINARY;
        tool.p_st = tool.parser->init();
        if (!tool.p_st) {
            fprintf(tool.err, "%s Parser failed to initialize\n", tool.parser->name);
            return false;
        }
        // A read does not open its file here. do_read does so once the chip has answered and the
        // range has been accepted, so a failed connection leaves the output file alone.
        if (writing) {
            const parser_err_t perr = tool.parser->open(tool.p_st, tool.filename, false);
            if (perr != PARSER_ERR_OK) {
                if (perr == PARSER_ERR_SYSTEM)
                    perror(tool.filename);
                fprintf(tool.err, "%s ERROR: %s\n", tool.parser->name, parser_errstr(perr));
                return false;
            }
        }
    }
    return true;
}

void print_device_info() {
    const stm32_handle* stm = tool.stm;
    const stm32_device* dev = stm->dev;
    fprintf(tool.out, "Version      : 0x%02x\n", stm->bl_version);
    if (tool.port->flags & PORT_GVR_ETX) {
        fprintf(tool.out, "Option 1     : 0x%02x\n", stm->option1);
        fprintf(tool.out, "Option 2     : 0x%02x\n", stm->option2);
    }
    fprintf(tool.out, "Device ID    : 0x%04x (%s)\n", stm->pid, dev->name);
    // 0x20000000 is where SRAM begins on these chips. With ram_start at 0x20000200, the line
    // reports 512 bytes reserved by the bootloader.
    fprintf(tool.out, "- RAM        : Up to %dKiB  (%db reserved by bootloader)\n",
            static_cast<int>((dev->ram_end - 0x20000000) / 1024),
            static_cast<int>(dev->ram_start - 0x20000000));
    fprintf(tool.out, "- Flash      : Up to %dKiB (size first sector: %dx%d)\n",
            static_cast<int>((dev->fl_end - dev->fl_start) / 1024), dev->fl_pps,
            static_cast<int>(dev->fl_ps[0]));
    // opt_end is the last byte itself, hence the + 1. The other region ends lie one past their
    // last byte, and compute_range follows the same difference.
    fprintf(tool.out, "- Option RAM : %db\n", static_cast<int>(dev->opt_end - dev->opt_start + 1));
    fprintf(tool.out, "- System RAM : %dKiB\n",
            static_cast<int>((dev->mem_end - dev->mem_start) / 1024));
}

// start and end (exclusive) bound the bytes to transfer, while first_page and num_pages say what
// to erase. The pages may reach beyond the bytes, since erasing works on whole pages. num_pages
// may also be STM32_MASS_ERASE, a marker that must not be used in arithmetic.
struct Range {
    uint32_t start = 0, end = 0, first_page = 0, num_pages = 0;
};

// The pages of -s and -e. The first page is -s, or else the page that holds
// the start of the data (a write's image keeps its own address); the range
// runs -e pages from there, or to the flash end.
bool compute_page_range(Range& r) {
    const stm32_device* dev = tool.stm->dev;
    const uint32_t flash_pages = flash_addr_to_page_ceil(dev->fl_end);
    if (tool.spage_given) {
        // Checked by page count, so a huge -s cannot walk the page table for long.
        if (tool.spage > flash_pages) {
            fprintf(tool.err, "Address range exceeds flash size.\n");
            return false;
        }
        // With -s the data goes to the start of this page, even when the image carries an address
        // of its own.
        r.first_page = tool.spage;
        r.start = stm32_page_to_addr(dev, tool.spage);
    } else {
        r.start = tool.start_addr ? tool.start_addr : dev->fl_start;
        if (r.start < dev->fl_start || r.start >= dev->fl_end) {
            fprintf(tool.err, "Address range exceeds flash size.\n");
            return false;
        }
        // The start may lie inside the page. That whole page is erased and counted by -e, while
        // the data still begins at r.start.
        r.first_page = flash_addr_to_page_floor(r.start);
    }
    // With 128 pages and first page 4, -e 3 gives last = 7 and 3 pages, whereas -e 200 is cut to
    // last = 128 and 124 pages.
    const uint32_t last =
        tool.npages ? std::min(r.first_page + tool.npages, flash_pages) : flash_pages;
    r.num_pages = last - r.first_page;
    r.end = std::min(stm32_page_to_addr(dev, last), dev->fl_end);
    if (r.first_page == 0 && last == flash_pages)
        r.num_pages = STM32_MASS_ERASE;
    return true;
}

// -s and -e choose pages; -S, or a write's image, an address range; else the
// whole flash. -s/-e go first: a write has stored the image's address and size
// as if they were an -S range.
bool compute_range(Range& r) {
    const stm32_device* dev = tool.stm->dev;
    if (tool.spage_given || tool.npages_given)
        return compute_page_range(r);
    if (tool.start_addr || tool.readwrite_len) {
        // Undoes the encoding of start_addr: 1 is the explicit address 0, and 0 with a known
        // length means the start of the flash.
        r.start = tool.start_addr == 1 ? 0 : tool.start_addr == 0 ? dev->fl_start : tool.start_addr;
        const uint32_t s = r.start;
        uint32_t region_end;
        if (s >= dev->fl_start && s < dev->fl_end) {
            region_end = dev->fl_end;
        } else {
            // RAM, option bytes and system memory have no flash pages to erase. An address in none
            // of the known regions gets the -S length or, without one, a single word of 4 bytes.
            tool.no_erase = true;
            if (s >= dev->ram_start && s < dev->ram_end)
                region_end = dev->ram_end;
            else if (s >= dev->opt_start && s <= dev->opt_end)
                region_end = dev->opt_end + 1;
            else if (s >= dev->mem_start && s < dev->mem_end)
                region_end = dev->mem_end;
            else
                region_end = s + (tool.length_given ? tool.readwrite_len : 4);
        }
        r.first_page = flash_addr_to_page_floor(s);
        // A length that passes the region's end is cut there: in a flash ending at 0x08020000,
        // 0x0801FF00:0x200 stops at 0x08020000. An image size does not count as a length, so a
        // plain file write has a range up to the flash end and erases that far. do_write stops at
        // the image's end by itself.
        if (tool.length_given && region_end >= s + tool.readwrite_len)
            r.end = s + tool.readwrite_len;
        else
            r.end = region_end;
        // Pages are rounded outwards. With 1 KiB pages, -S 0x08000100:0x100 erases the whole of
        // page 0 although 256 bytes are written. A range from page 0 to the flash end becomes one
        // mass erase.
        if (r.first_page == 0 && r.end == dev->fl_end)
            r.num_pages = STM32_MASS_ERASE;
        else
            r.num_pages = flash_addr_to_page_ceil(r.end) - r.first_page;
        return true;
    }
    r.start = dev->fl_start;
    r.end = dev->fl_end;
    r.first_page = 0;
    r.num_pages = STM32_MASS_ERASE;
    return true;
}

// Multiplying by a double keeps large byte counts from overflowing 32 bits. An empty total counts
// as complete, which avoids a division by zero.
float percent(uint32_t done, uint32_t total) {
    return total ? static_cast<float>(done * 100.0 / total) : 100.0f;
}

bool do_read(const Range& r) {
    fprintf(tool.out, "Memory read\n");
    const parser_err_t perr = tool.parser->open(tool.p_st, tool.filename, true);
    if (perr != PARSER_ERR_OK) {
        if (perr == PARSER_ERR_SYSTEM)
            perror(tool.filename);
        fprintf(tool.err, "%s ERROR: %s\n", tool.parser->name, parser_errstr(perr));
        return false;
    }
    uint8_t buf[256];
    for (uint32_t addr = r.start; addr < r.end;) {
        // The piece is bounded by the rest of the range, the RX frame and the buffer: 600 bytes
        // with full frames go as 256, 256 and 88.
        const uint32_t len = std::min<uint32_t>(
            {r.end - addr, static_cast<uint32_t>(tool.port_opts.rx_frame_max), 256u});
        if (stm32_read_memory(tool.stm, addr, buf, len) != STM32_ERR_OK) {
            fprintf(tool.err, "Failed to read memory at address 0x%08x, target write-protected?\n",
                    addr);
            return false;
        }
        if (tool.parser->write(tool.p_st, buf, len) != PARSER_ERR_OK) {
            fprintf(tool.err, "Failed to write data to file\n");
            return false;
        }
        addr += len;
        // The address shown is the one after the piece just read. The carriage return lets a
        // terminal overwrite the previous progress.
        fprintf(tool.out, "\rRead address 0x%08x (%.2f%%) ", addr,
                percent(addr - r.start, r.end - r.start));
        fflush(tool.out);
    }
    fprintf(tool.out, "Done.\n");
    return true;
}

bool do_write(const Range& r) {
    fprintf(tool.out, "Write to memory\n");
    // Standard input has no known size, so the length of the range is the upper bound and the end
    // of the input stops the loop earlier.
    const uint32_t total = tool.use_stdinout ? r.end - r.start : tool.parser->size(tool.p_st);
    // Pages chosen with -s/-e must hold the whole image: a write cut short at
    // their end would leave part of the firmware missing, and one past it
    // would meet pages that were not erased.
    const bool by_pages = tool.spage_given || tool.npages_given;
    if (by_pages && !tool.use_stdinout && total > r.end - r.start) {
        fprintf(tool.err, "Image of %u bytes does not fit between 0x%08x and 0x%08x\n", total,
                r.start, r.end);
        return false;
    }
    // This must come before the first write, because programming flash does not turn cleared bits
    // back to ones.
    if (!tool.no_erase && r.num_pages != 0) {
        fprintf(tool.out, "Erasing memory\n");
        if (stm32_erase_memory(tool.stm, r.first_page, r.num_pages) != STM32_ERR_OK) {
            fprintf(tool.err, "Failed to erase memory\n");
            return false;
        }
    }
    // Two bytes of a TX frame carry no data, and the rest is rounded down to whole words: 258
    // gives 256, and 100 gives 98, then 96. The cap of 256 is also the size of buf.
    const uint32_t block =
        std::min<uint32_t>(static_cast<uint32_t>(tool.port_opts.tx_frame_max - 2) & ~3u, 256);
    // A small RX frame splits the check of a block: with RX 128 and a block of 256, two reads are
    // needed.
    const uint32_t piece = std::min(static_cast<uint32_t>(tool.port_opts.rx_frame_max), block);
    // Where the bootloader offers Get Checksum, the blocks are written
    // unchecked and the whole range is then compared by CRC: one command
    // instead of reading every block back over the wire.
    const bool by_crc = tool.verify && tool.stm->cmd->crc != STM32_CMD_ERR;
    const bool check_blocks = tool.verify && !by_crc;
    stm32_written_image written{r.start, {}};
    uint8_t buf[256];
    uint32_t addr = r.start;
    uint32_t done = 0;
    while (addr < r.end && done < total) {
        const uint32_t asked = std::min({block, r.end - addr, total - done});
        unsigned int len = asked;
        // len goes in as the wanted size and comes back as the size delivered. Running dry is the
        // normal end of standard input, but for a file whose size was known it means that data is
        // missing.
        if (tool.parser->read(tool.p_st, buf, &len) != PARSER_ERR_OK || len == 0) {
            if (tool.use_stdinout)
                break;
            fprintf(tool.err, "Failed to read input file\n");
            return false;
        }
        // failed counts the bad comparisons so far, so a retry count of 10 allows 11 writes of the
        // block, and 0 allows one. A write command that itself fails ends the run at once. The
        // block is written over again without another erase.
        for (int failed = 0;; ++failed) {
            if (stm32_write_memory(tool.stm, addr, buf, len) != STM32_ERR_OK) {
                fprintf(tool.err, "Failed to write memory at address 0x%08x\n", addr);
                return false;
            }
            if (!check_blocks)
                break;
            stm32_mismatch bad;
            const int v = stm32_compare_memory(tool.stm, addr, buf, len, piece, tool.err, bad);
            if (v < 0)
                return false;
            if (v == 0)
                break;
            if (failed >= tool.retry) {
                fprintf(tool.err,
                        "Failed to verify at address 0x%08x, expected 0x%02x and found 0x%02x\n",
                        bad.address, bad.expected, bad.found);
                return false;
            }
        }
        if (by_crc)
            written.bytes.insert(written.bytes.end(), buf, buf + len);
        addr += len;
        done += len;
        // Stm32Flasher::on_stdout parses both wordings, so they must change together with its
        // patterns. The address is the one after the block: the first 256 bytes of a 20480-byte
        // image at 0x08000000 print 0x08000100 and 1.25%, which becomes progress 12 and 256 bytes
        // done. The flush lets progress follow the transfer.
        fprintf(tool.out, "Wrote %saddress 0x%08x (%.2f%%)\n", check_blocks ? "and verified " : "",
                addr, percent(done, total));
        fflush(tool.out);
        // A short block is the last one. Going on would start the next write at an address that
        // may not be word-aligned, on top of the padding.
        if (len < asked)
            break;
    }
    if (by_crc) {
        // Write Memory pads the last block to a whole word with 0xFF.
        written.bytes.resize((written.bytes.size() + 3) & ~std::size_t{3}, 0xFF);
        stm32_verify_settings settings;
        settings.out = tool.out;
        settings.err = tool.err;
        settings.block = block;
        settings.piece = piece;
        settings.retry = tool.retry;
        // This repeats the condition of the erase above and must change with it. A repair may
        // clear whole pages only where this run has already done so, otherwise it could destroy
        // data that was meant to stay.
        settings.may_erase_pages = !tool.no_erase && r.num_pages != 0;
        if (!stm32_verify_by_crc(tool.stm, written, settings))
            return false;
    }
    fprintf(tool.out, "Done.\n");
    return true;
}

bool do_erase(const Range& r) {
    fprintf(tool.out, "Erasing flash\n");
    const stm32_device* dev = tool.stm->dev;
    // Unlike a write, an erase is not rounded outwards: both ends must be page boundaries. With 1
    // KiB pages, 0x08000100:0x400 is refused because its first page begins at 0x08000000. A mass
    // erase has no page count to check.
    if (r.num_pages != STM32_MASS_ERASE &&
        (r.start != stm32_page_to_addr(dev, r.first_page) ||
         r.end != stm32_page_to_addr(dev, r.first_page + r.num_pages))) {
        fprintf(tool.err, "Specified start & length are invalid (must be page aligned)\n");
        return false;
    }
    if (stm32_erase_memory(tool.stm, r.first_page, r.num_pages) != STM32_ERR_OK) {
        fprintf(tool.err, "Failed to erase memory\n");
        return false;
    }
    return true;
}

bool do_action(const Range& r) {
    switch (tool.action) {
        case ACT_READ:
            return do_read(r);
        case ACT_WRITE:
            return do_write(r);
        case ACT_WRITE_UNPROTECT:
            fprintf(tool.out, "Write-unprotecting flash\n");
            tool.reset_flag = false;  // the chip resets itself after this command
            if (stm32_wunprot_memory(tool.stm) != STM32_ERR_OK) {
                fprintf(tool.err, "Failed to write-unprotect flash\n");
                return false;
            }
            fprintf(tool.out, "Done.\n");
            return true;
        case ACT_READ_PROTECT:
            fprintf(tool.out, "Read-Protecting flash\n");
            // Cleared before the command is sent, as for write-unprotect, so stm32boot_main sends
            // no reset of its own even when the command fails.
            tool.reset_flag = false;
            if (stm32_readprot_memory(tool.stm) != STM32_ERR_OK) {
                fprintf(tool.err, "Failed to read-protect flash\n");
                return false;
            }
            fprintf(tool.out, "Done.\n");
            return true;
        case ACT_READ_UNPROTECT:
            fprintf(tool.out, "Read-UnProtecting flash\n");
            tool.reset_flag = false;
            if (stm32_runprot_memory(tool.stm) != STM32_ERR_OK) {
                fprintf(tool.err, "Failed to read-unprotect flash\n");
                return false;
            }
            fprintf(tool.out, "Done.\n");
            return true;
        case ACT_ERASE_ONLY:
            return do_erase(r);
        case ACT_CRC: {
            fprintf(tool.out, "CRC computation\n");
            uint32_t crc = 0;
            if (stm32_crc_wrapper(tool.stm, r.start, r.end - r.start, &crc) != STM32_ERR_OK) {
                fprintf(tool.err, "Failed to read CRC\n");
                return false;
            }
            fprintf(tool.out, "CRC(0x%08x-0x%08x) = 0x%08x\n", r.start, r.end, crc);
            return true;
        }
        default:
            return true;
    }
}

// The file is opened before the port, so an unreadable image fails without touching the device. On
// success the handle and the port stay open, because stm32boot_main still needs them to start or
// reset the chip.
bool run() {
    if (!open_parser())
        return false;
    fprintf(tool.out, "Using Parser : %s\n", tool.parser->name);
    if (!tool.use_stdinout) {
        // An address given with -S wins over the one in the image, and a length given there is
        // likewise kept below.
        if (!tool.start_addr)
            tool.start_addr = tool.parser->base(tool.p_st);
        if (tool.start_addr)
            fprintf(tool.out, "Location     : %#08x\n", tool.start_addr);
        if (!tool.readwrite_len)
            tool.readwrite_len = tool.parser->size(tool.p_st);
        // Stm32Flasher::on_stdout takes the image size from this line and reports no programming
        // progress until it has seen it, so the spacing is part of the contract.
        fprintf(tool.out, "Size         : %u\n", tool.readwrite_len);
    }

    if (port_open(&tool.port_opts, &tool.port) != PORT_ERR_OK) {
        tool.port = nullptr;
        fprintf(tool.err, "Failed to open port: %s\n", tool.port_opts.device);
        return false;
    }
    fprintf(tool.out, "Interface %s: %s\n", tool.port->name, tool.port->get_cfg_str(tool.port));

    // With -c the bootloader is taken to be running already: both the entry sequence here and the
    // initial INIT in stm32_init are left out.
    if (tool.init_flag && init_bl_entry(tool.port, tool.gpio_seq) != 0) {
        fprintf(tool.err, "Failed to send boot enter sequence\n");
        return false;
    }
    tool.port->flush(tool.port);
    tool.stm = stm32_init(tool.port, tool.init_flag);
    if (!tool.stm)
        return false;
    print_device_info();

    // An image is checked against the chip before anything is erased.
    if (tool.action == ACT_WRITE && !tool.use_stdinout && !tool.spage_given && !tool.npages_given) {
        const stm32_device& device = *tool.stm->dev;
        // The address is decoded as in compute_range, so the check looks at the place the image
        // will really go to. Writes with -s or -e skip it, since -s may move the image. do_write
        // checks that their image fits.
        const uint32_t start = tool.start_addr == 1   ? 0
                               : tool.start_addr == 0 ? device.fl_start
                                                      : tool.start_addr;
        const std::string problem =
            stm32_image_problem(tool.filename, start, tool.parser->size(tool.p_st), device);
        if (!problem.empty()) {
            fprintf(tool.err, "%s\n", problem.c_str());
            return false;
        }
    }

    Range range;
    // This has to follow both the connection, which supplies the chip's memory map, and the
    // storing of the image's address above.
    if (!compute_range(range))
        return false;
    return do_action(range);
}

}  // namespace

// Returns 0 on success and 1 on failure. The starting and leaving steps come after run() and
// before release_all, because they use the handle and port that run() opened.
int stm32boot_main(int argc, char** argv) {
    // A thread may run the tool several times, so options and pointers of an earlier run must not
    // carry over. The streams are then taken from stm32_out and stm32_err, which lets a caller
    // such as Stm32Flasher capture the output.
    tool = ToolState{};
    tool.out = stm32_out();
    tool.err = stm32_err();
    {
        // The lock ends with the parse, so slow transfers to several devices can overlap.
        // Returning early needs no clean-up, because parsing opens neither file nor port.
        const std::lock_guard one_parse(getopt_mutex());
        if (parse_options(argc, argv) != 0)
            return 1;
    }

    if (tool.action == ACT_READ && tool.use_stdinout)
        tool.out = tool.err;  // standard output carries the data
    fprintf(tool.out, "stm32boot 1.0\n\n");
    fprintf(tool.out, "https://korvan.invalid/stm32boot\n\n");

    // The tool installs no interrupt handler: inside the program an
    // interrupt belongs to the face, whose cancel stops the update at a safe
    // point; sighandler() would end the whole program mid-programming.

    bool ok = run();

    if (ok && tool.exec_flag) {
        const uint32_t address = tool.execute ? tool.execute : tool.stm->dev->fl_start;
        fprintf(tool.out, "\nStarting execution at address 0x%08x... ", address);
        fflush(tool.out);
        if (stm32_go(tool.stm, address) == STM32_ERR_OK) {
            // A reset would end the program that has just been started.
            tool.reset_flag = false;
            fprintf(tool.out, "done.\n");
        } else {
            fprintf(tool.out, "failed.\n");
        }
    }

    // This also happens after a failed run, provided the chip had answered, so that it does not
    // stay in the bootloader. Without a handle, or with the reset flag cleared, an exit sequence
    // is still played if the port is open, which puts the signals into their final state.
    if (tool.stm && tool.reset_flag) {
        fprintf(tool.out, "\nResetting device... \n");
        fflush(tool.out);
        if (init_bl_exit(tool.stm, tool.port, tool.gpio_seq) == 0) {
            fprintf(tool.out, "Reset done.\n");
        } else {
            fprintf(tool.err, "Reset failed.\n");
            ok = false;
        }
    } else if (tool.port && tool.gpio_seq && strchr(tool.gpio_seq, ':')) {
        if (gpio_bl_exit(tool.port, tool.gpio_seq) != 0)
            ok = false;
    }

    // Stm32Flasher looks into why an open failed after this function returns, by which time the
    // run's own port has been closed.
    release_all();
    fprintf(tool.out, "\n");
    return ok ? 0 : 1;
}
