// The product's own USB path - the FTDI access layer, the usb backend module,
// Debian's libftdi1 and libusb, all unchanged - on the lab device emulated
// below libusb, at the usbdevfs level (lab/usb). What libftdi1 sends is
// decoded by the emulated chip; the failures a user's machine can put in the
// way end in a clear report.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ftdi/access_fault.h"
#include "ftdi/backend_reports.h"
#include "ftdi/ftdi.h"
#include "lab/korvan_lab/lab_device.h"
#include "lab/usb/plugged_ft2232h.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using korvan::usb_lab::ChannelSettings;
using korvan::usb_lab::PluggedFt2232h;
using korvan::usb_lab::UsbBus;
using korvan::usb_lab::UsbFaults;

constexpr int kVendor = 0x0403;
constexpr int kProduct = 0x6010;

// The access layer's context, as the product holds one.
struct Context {
    ftdi_context* ftdi = ftdi_new();
    Context() { ftdi_init(ftdi); }
    ~Context() {
        if (ftdi->handle)
            ftdi_usb_close(ftdi);
        ftdi_free(ftdi);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Location keys of every listed interface A or B of the maker's chips.
    std::vector<std::string> locations(int selector) {
        ftdi_set_interface(ftdi, selector);
        ftdi_device_list* list = nullptr;
        std::vector<std::string> keys;
        if (ftdi_usb_find_all(ftdi, &list, kVendor, kProduct) > 0)
            for (auto* entry = list; entry; entry = entry->next) {
                char key[32];
                if (ftdi_usb_get_location(entry->dev, key, sizeof key) > 0)
                    keys.emplace_back(key);
            }
        ftdi_list_free(&list);
        return keys;
    }
    int open(const std::string& location) {
        return ftdi_usb_open_location(ftdi, kVendor, kProduct, location.c_str());
    }
};

// The chip sits on bus 3 behind port 1 of the root hub and port 4 of a hub:
// interface A is bus << 24 | (1 << 16 | 4 << 12) << 4 | 1.
const std::string kLocationA = "loc:03140001";
const std::string kLocationB = "loc:03140002";

korvan::usb_lab::Ft2232hOptions on_bus_3_port_1_4() {
    korvan::usb_lab::Ft2232hOptions options;
    options.bus = 3;
    options.ports = {1, 4};
    return options;
}

class UsbPath : public testing::Test {
protected:
    UsbBus bus;
    korvan::lab::LabDevice lab = korvan::lab::make_lab_device();
    PluggedFt2232h chip{bus, lab.device->shared_chip(), on_bus_3_port_1_4()};
};

TEST_F(UsbPath, ListsBothInterfacesWithTheirLocationIdsAndNames) {
    Context context;
    EXPECT_EQ(context.locations(INTERFACE_A), std::vector<std::string>{kLocationA});
    EXPECT_EQ(context.locations(INTERFACE_B), std::vector<std::string>{kLocationB});
    ASSERT_EQ(context.ftdi->device_count, 2);
    const auto& a = context.ftdi->snapshot[0];
    EXPECT_EQ(std::string(a.Description), lab.device->uart_interface().layout().description);
    EXPECT_EQ(a.Type, static_cast<DWORD>(FT_DEVICE_2232H));
    EXPECT_EQ(a.ID, 0x04036010u);
    EXPECT_TRUE(a.Flags & FT_FLAGS_HISPEED);
    EXPECT_EQ(std::string(context.ftdi->snapshot[1].SerialNumber), "FT5KORV1B");
}

// Our line settings as the product sets them through the access layer; the
// chip decodes libftdi1's requests into rate, frame and mode.
TEST_F(UsbPath, LineSettingsArriveAsTheChipDecodesThem) {
    struct Case {
        const char* name;
        const std::string& location;
        std::function<bool(ftdi_context*)> set;
        ChannelSettings expected;
        uint32_t rate;  // the UART rate, or the bit-bang sample rate
    };
    ChannelSettings uart_8n1;
    uart_8n1.data_bits = 8;
    ChannelSettings uart_8e1 = uart_8n1;
    uart_8e1.parity = 2;
    ChannelSettings sync_bitbang;
    sync_bitbang.bit_mode = BITMODE_SYNCBB;
    sync_bitbang.direction = 0x0B;
    ChannelSettings mpsse;
    mpsse.bit_mode = BITMODE_MPSSE;
    mpsse.direction = 0xFF;
    const Case cases[] = {
        {"115200 8N1", kLocationA,
         [](ftdi_context* f) {
             return ftdi_set_baudrate(f, 115200) == 0 &&
                    ftdi_set_line_property(f, BITS_8, STOP_BIT_1, NONE) == 0;
         },
         uart_8n1, 115200},
        {"115200 8E1", kLocationA,
         [](ftdi_context* f) {
             return ftdi_set_baudrate(f, 115200) == 0 &&
                    ftdi_set_line_property(f, BITS_8, STOP_BIT_1, EVEN) == 0;
         },
         uart_8e1, 115200},
        {"3,000,000 synchronous bit-bang", kLocationB,
         [](ftdi_context* f) {
             return ftdi_set_bitmode(f, 0x0B, BITMODE_SYNCBB) == 0 &&
                    ftdi_set_baudrate(f, 3000000) == 0;
         },
         sync_bitbang, 3000000},
        {"MPSSE", kLocationB,
         [](ftdi_context* f) { return ftdi_set_bitmode(f, 0xFF, BITMODE_MPSSE) == 0; }, mpsse, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Context context;
        ASSERT_EQ(context.open(c.location), 0);
        ASSERT_TRUE(c.set(context.ftdi));
        const ChannelSettings got = chip->settings(c.location == kLocationA ? 0 : 1);
        EXPECT_EQ(got.bit_mode, c.expected.bit_mode);
        EXPECT_EQ(got.direction, c.expected.direction);
        if (c.expected.bit_mode == 0) {
            EXPECT_EQ(got.data_bits, c.expected.data_bits);
            EXPECT_EQ(got.parity, c.expected.parity);
            EXPECT_EQ(got.stop_bits, c.expected.stop_bits);
        }
        if (c.rate != 0) {
            const double rate = c.expected.bit_mode ? got.sample_rate() : got.baud;
            EXPECT_NEAR(rate, c.rate, c.rate * 0.001) << "baud register " << got.baud;
        }
    }
}

// The decoded rate drives the same wire model the virtual backend uses: the
// device's command line (115200 8N1) answers at its own rate and hears only
// noise at another.
TEST_F(UsbPath, TheCommandLineAnswersOnlyAtItsOwnRate) {
    for (const int baud : {115200, 57600}) {
        SCOPED_TRACE(baud);
        Context context;
        ASSERT_EQ(context.open(kLocationA), 0);
        ASSERT_EQ(ftdi_set_baudrate(context.ftdi, baud), 0);
        ASSERT_EQ(ftdi_set_line_property(context.ftdi, BITS_8, STOP_BIT_1, NONE), 0);
        const std::string command = "id\r\n";
        ASSERT_EQ(
            ftdi_write_data(context.ftdi, reinterpret_cast<const unsigned char*>(command.data()),
                            static_cast<int>(command.size())),
            static_cast<int>(command.size()));
        std::string answer;
        unsigned char buffer[256];
        for (int n;
             (n = ftdi_read_data_with_timeout(context.ftdi, buffer, sizeof buffer, 300)) > 0;)
            answer.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        EXPECT_EQ(answer.find("CLI>") != std::string::npos, baud == 115200) << answer;
    }
}

// In synchronous bit-bang every written byte is a sample whose answer waits
// in the chip's receive FIFO. Both FIFOs full, the chip stops: a host that
// writes more before reading stalls until its write times out.
TEST_F(UsbPath, SyncBitbangWriteBeyondTheFifosStallsIntoATimeout) {
    Context context;
    ASSERT_EQ(context.open(kLocationB), 0);
    ASSERT_EQ(ftdi_set_bitmode(context.ftdi, 0x0B, BITMODE_SYNCBB), 0);
    ASSERT_EQ(ftdi_set_baudrate(context.ftdi, 3000000), 0);
    ASSERT_EQ(FT_SetTimeouts(context.ftdi->handle, 0, 300), FT_OK);

    // What both FIFOs hold goes through without a read, and comes back whole.
    const std::size_t fifos = 2 * korvan::usb_lab::UsbFt2232h::fifo_size;
    std::vector<unsigned char> samples(fifos, 0x01);
    ASSERT_EQ(ftdi_write_data(context.ftdi, samples.data(), static_cast<int>(samples.size())),
              static_cast<int>(samples.size()));
    std::vector<unsigned char> back(fifos);
    int got = 0;
    while (got < static_cast<int>(back.size())) {
        const int n = ftdi_read_data_with_timeout(context.ftdi, back.data() + got,
                                                  static_cast<int>(back.size()) - got, 1000);
        ASSERT_GT(n, 0) << "after " << got << " samples";
        got += n;
    }
    ASSERT_EQ(FT_SetTimeouts(context.ftdi->handle, 0, 300), FT_OK);

    // One byte more than they hold, with nobody reading, cannot all go.
    samples.push_back(0x01);
    EXPECT_EQ(ftdi_write_data(context.ftdi, samples.data(), static_cast<int>(samples.size())), -1);
}

// The lines the backend forwarded to the program's log.
std::string g_forwarded;
void forward_to_log(const char* line) {
    g_forwarded += line;
    g_forwarded += '\n';
}

// What a user's machine or the device can put in the way: each ends in a
// report that says what is wrong and what to do, on the standard error stream
// and in the log. Each case plugs the chip into a bus of its own.
TEST(UsbPathFailures, FailuresOnTheWayToTheChipAreReportedClearly) {
    struct Case {
        const char* name;
        UsbFaults faults;
        korvan::usb_lab::NodeOptions node;
        int held;  // an interface another program holds (INTERFACE_A/B), or 0
        int selector;
        bool listed;
        bool opens;
        std::vector<std::string> report;
        // Why the open failed, as the product learns it from the backend.
        korvan::ftdi::AccessFault why = korvan::ftdi::AccessFault::none;
    };
    UsbFaults garbled_config;
    garbled_config.garbled_config = true;
    UsbFaults garbled_strings;
    garbled_strings.garbled_strings = true;
    const Case cases[] = {
        {"ftdi_sio bound",
         {},
         {true},
         0,
         INTERFACE_A,
         true,
         true,
         {"kernel's serial driver holds", "detaching it"}},
        {"interface A claimed by another program",
         {},
         {},
         INTERFACE_A,
         INTERFACE_A,
         true,
         false,
         {"interface A", "busy", "another program"},
         korvan::ftdi::AccessFault::busy},
        {"interface B claimed by another program",
         {},
         {},
         INTERFACE_B,
         INTERFACE_B,
         true,
         false,
         {"interface B", "busy", "another program"},
         korvan::ftdi::AccessFault::busy},
        {"garbled configuration descriptor",
         garbled_config,
         {},
         0,
         INTERFACE_A,
         false,
         false,
         {"skipped", "1 interface(s)"}},
        {"garbled string descriptors",
         garbled_strings,
         {},
         0,
         INTERFACE_A,
         false,
         false,
         {"skipped", "string descriptors"}},
    };
    ASSERT_TRUE(korvan::ftdi::forward_backend_reports(&forward_to_log));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbBus bus;
        auto lab = korvan::lab::make_lab_device();
        auto usb = std::make_shared<korvan::usb_lab::UsbFt2232h>(lab.device->shared_chip(),
                                                                 on_bus_3_port_1_4());
        usb->set_faults(c.faults);  // before plugging: the bus reads the descriptors then
        auto& node = bus.plug(usb, c.node);
        Context holder;
        if (c.held) {
            ASSERT_EQ(holder.open(c.held == INTERFACE_A ? kLocationA : kLocationB), 0);
        }
        g_forwarded.clear();
        testing::internal::CaptureStderr();
        int opened = -1;
        {
            Context context;
            const auto keys = context.locations(c.selector);
            EXPECT_EQ(keys.size(), c.listed ? 1u : 0u);
            if (!keys.empty())
                opened = context.open(keys.front());
            EXPECT_EQ(opened == 0, c.opens);
            if (!keys.empty() && !c.opens) {
                EXPECT_EQ(korvan::ftdi::open_fault(keys.front()), c.why);
            }
        }
        // A program that takes the reports tells the user itself: the
        // backend prints nothing then.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const std::string& report = g_forwarded;
        for (const auto& part : c.report)
            EXPECT_NE(report.find(part), std::string::npos) << "'" << part << "' in:\n" << report;
        if (c.node.serial_driver) {
            EXPECT_EQ(node.driver(0), "")
                << "libftdi1 detached it (and binds it no more on closing)";
            EXPECT_EQ(node.driver(1), "ftdi_sio") << "interface B was not touched";
        }
        bus.unplug(*usb);
    }
    korvan::ftdi::forward_backend_reports(nullptr);
}

// The device node is root's and 0664, as it is without the udev rule: a
// user's program lists the chip but cannot open it, and says what to do. With
// the node given to the user (what the rule does), the same program opens it.
// Run as an unprivileged user: root passes every permission check.
TEST_F(UsbPath, NodeNotAccessibleToTheUserNamesTheUdevRule) {
    korvan::test::TempDir temp;
    const auto probe = [&] {
        // As root: nobody, who may still read and search the build tree
        // (wherever it is) but write nothing that is not everyone's.
        std::vector<std::string> argv;
        if (geteuid() == 0)
            argv = {"setpriv",
                    "--reuid=nobody",
                    "--regid=nogroup",
                    "--clear-groups",
                    "--inh-caps=+dac_read_search",
                    "--ambient-caps=+dac_read_search"};
        argv.insert(argv.end(), {KORVAN_USB_PATH_PROBE, kLocationA});
        korvan::test::Subprocess::Options options;
        options.stdout_file = temp / "out";
        options.stderr_file = temp / "err";
        korvan::test::Subprocess run(argv, options);
        EXPECT_EQ(run.wait(std::chrono::seconds(60)), 0) << "the probe did not end well";
        return korvan::test::read_file(temp / "out") + korvan::test::read_file(temp / "err");
    };
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(chip.node_file().c_str(), 0444), 0);  // not even its owner may write
    }
    const std::string denied = probe();
    EXPECT_NE(denied.find("listed " + kLocationA), std::string::npos) << denied;
    EXPECT_NE(denied.find("open -1"), std::string::npos) << denied;
    for (const char* part :
         {"permission denied", "60-korvan-ftdi.rules", "udevadm control --reload-rules"})
        EXPECT_NE(denied.find(part), std::string::npos) << part << " in:\n" << denied;

    ASSERT_EQ(chmod(chip.node_file().c_str(), 0666), 0);  // the rule's uaccess
    const std::string granted = probe();
    EXPECT_NE(granted.find("open 0"), std::string::npos) << granted;
    EXPECT_EQ(granted.find("permission denied"), std::string::npos) << granted;
}

// A bulk endpoint that answers with a stall handshake fails the transfer at
// once (libusb's LIBUSB_ERROR_PIPE), instead of returning nothing or waiting.
TEST_F(UsbPath, AStalledEndpointFailsTheTransfer) {
    for (const uint8_t endpoint : {0x81, 0x02}) {
        SCOPED_TRACE(static_cast<int>(endpoint));
        Context context;
        ASSERT_EQ(context.open(kLocationA), 0);
        chip.node().stall(endpoint);
        unsigned char buffer[64] = {};
        const int result = endpoint & 0x80 ? ftdi_read_data_with_timeout(context.ftdi, buffer,
                                                                         sizeof buffer, 60000)
                                           : ftdi_write_data(context.ftdi, buffer, sizeof buffer);
        EXPECT_EQ(result, -1);
    }
}

// Pulled out while a read waits for its bytes: the read ends in an error at
// once instead of waiting on, and the chip is no longer listed.
TEST_F(UsbPath, UnpluggedInTheMiddleOfAReadFailsIt) {
    Context context;
    ASSERT_EQ(context.open(kLocationA), 0);
    auto reading = std::async(std::launch::async, [&] {
        unsigned char buffer[64];
        return ftdi_read_data_with_timeout(context.ftdi, buffer, sizeof buffer, 60000);
    });
    ASSERT_TRUE(chip.node().wait_for_transfer(0x81, std::chrono::seconds(10)))
        << "the read never reached the chip";
    chip.pull_cable();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the read hangs";
    EXPECT_EQ(reading.get(), -1);
    unsigned char byte = 0;
    EXPECT_EQ(ftdi_write_data(context.ftdi, &byte, 1), -1);
    EXPECT_TRUE(Context().locations(INTERFACE_A).empty()) << "still listed";
}

}  // namespace
