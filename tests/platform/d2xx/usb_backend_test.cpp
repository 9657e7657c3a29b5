// The usb backend without hardware: node building, location ids, and the
// driver calls behind the FT_ functions, with a recording fake under the seam.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "d2xx/d2xx.h"
#include "d2xx/usb/driver.h"
#include "d2xx/usb/nodes.h"

using d2xx_usb::UsbDeviceInfo;

namespace {

// Shared by the test, the fake driver and its ports. The shared ownership lets a port still record
// its close from its destructor, and lets the test script reads and set fail while a handle is
// open.
struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    // An empty entry stands for a USB read that brought no data.
    std::deque<std::vector<uint8_t>> reads;  // what each USB read brings
    std::vector<int> read_sizes;             // what each read call asked for
    std::vector<uint8_t> written;
    bool fail = false;
    void add(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
};

class FakePort : public d2xx_usb::Port {
public:
    FakePort(std::shared_ptr<Log> log, std::string name) : m_log(log), m_name(std::move(name)) {}
    ~FakePort() override { m_log->add(m_name + " close"); }
    // The call is recorded before fail is looked at, so a failing call shows up in the log as
    // well. read and write do not come through here: they keep their own records and leave none
    // when they fail.
    int result(const std::string& call) {
        m_log->add(m_name + " " + call);
        return m_log->fail ? -1 : 0;
    }
    int reset() override { return result("reset"); }
    int purge(bool rx, bool tx) override {
        return result(std::string("purge") + (rx ? " rx" : "") + (tx ? " tx" : ""));
    }
    int set_bitmode(uint8_t direction, uint8_t mode) override {
        // std::to_string takes the bytes as integers, so direction 0x4F is logged as 79.
        return result("bitmode " + std::to_string(direction) + " " + std::to_string(mode));
    }
    int set_latency_timer(uint8_t ms) override { return result("latency " + std::to_string(ms)); }
    int get_latency_timer(uint8_t* ms) override {
        *ms = 16;
        return result("get latency");
    }
    int set_baudrate(int baud) override { return result("baud " + std::to_string(baud)); }
    int set_line_property(int bits, int stop, int parity) override {
        return result("line " + std::to_string(bits) + " " + std::to_string(stop) + " " +
                      std::to_string(parity));
    }
    // As libftdi1: what one USB read brought beyond the size asked for stays
    // for the next call.
    int read(uint8_t* buffer, int size) override {
        if (m_log->fail)
            return -1;
        // Recorded for each call that does not fail, including those served from m_pending without
        // a new USB read.
        m_log->read_sizes.push_back(size);
        // At most one scripted read is taken per call, and only once the previous one is used up.
        // A call therefore does not join two USB reads: it can return fewer bytes than asked for,
        // or 0 for an empty entry.
        if (m_pending.empty() && !m_log->reads.empty()) {
            m_pending = m_log->reads.front();
            m_log->reads.pop_front();
        }
        const int n = std::min(size, static_cast<int>(m_pending.size()));
        std::copy_n(m_pending.begin(), n, buffer);
        m_pending.erase(m_pending.begin(), m_pending.begin() + n);
        return n;
    }
    // Tells how many bytes are at hand without starting a USB read.
    int buffered() const override { return static_cast<int>(m_pending.size()); }
    int set_in_transfer_size(unsigned bytes) override {
        return result("in size " + std::to_string(bytes));
    }
    int write(const uint8_t* buffer, int size) override {
        if (m_log->fail)
            return -1;
        // Short writes make the caller loop: four bytes need two calls, taking 3 and then 1.
        const int n = std::min(size, 3);  // the chip takes a few bytes at a time
        m_log->written.insert(m_log->written.end(), buffer, buffer + n);
        return n;
    }
    int set_rts(bool high) override { return result(high ? "rts 1" : "rts 0"); }
    int set_dtr(bool high) override { return result(high ? "dtr 1" : "dtr 0"); }

private:
    std::shared_ptr<Log> m_log;
    std::vector<uint8_t> m_pending;  // brought by a USB read, not yet taken
    std::string m_name;
};

// Stands in for the real USB driver with a fixed device list. Opening succeeds even when fail is
// set, since only the port's calls look at it.
class FakeDriver : public d2xx_usb::Driver {
public:
    FakeDriver(std::shared_ptr<Log> log, std::vector<UsbDeviceInfo> devices)
        : m_log(log), m_devices(std::move(devices)) {}
    std::vector<UsbDeviceInfo> list() override { return m_devices; }
    std::unique_ptr<d2xx_usb::Port> open(const UsbDeviceInfo& device,
                                         unsigned interface_index) override {
        // Interface index 1 of "Korvan Device" becomes "Korvan Device/B", the prefix of every line
        // this port logs.
        const std::string name =
            device.product_name + "/" + static_cast<char>('A' + interface_index);
        m_log->add("open " + name);
        return std::make_unique<FakePort>(m_log, name);
    }

private:
    std::shared_ptr<Log> m_log;
    std::vector<UsbDeviceInfo> m_devices;
};

// Describes a device by its release number and its place on the bus; the defaults are the vendor
// and product of a dual-interface chip. The serial is not filled in, so a test that needs one sets
// it afterwards.
UsbDeviceInfo device(std::string name, uint16_t bcd, uint8_t bus, std::vector<uint8_t> ports,
                     uint16_t vendor = 0x0403, uint16_t product = 0x6010) {
    UsbDeviceInfo d;
    d.bus = bus;
    d.ports = std::move(ports);
    d.vendor = vendor;
    d.product = product;
    d.bcd_device = bcd;
    // Releases from 0x0700 on count as high speed, so the FT232R entry with 0x0600 does not.
    d.high_speed = bcd >= 0x0700;
    d.product_name = std::move(name);
    return d;
}

}  // namespace

// The product's module brings the libftdi1 driver; this test brings nothing
// else, so any use of the default driver would show up as no devices.
std::unique_ptr<d2xx_usb::Driver> d2xx_usb::make_default_driver() {
    return std::make_unique<FakeDriver>(std::make_shared<Log>(), std::vector<UsbDeviceInfo>{});
}

TEST(UsbNodes, LocationIdsAreStablePerPortAndDistinctPerInterface) {
    const uint8_t path[] = {1, 4, 2};
    // Bus 3 fills the top byte, the ports 1, 4 and 2 follow as one hex digit each from bit 20
    // downwards, and the last digit is the interface index plus one.
    EXPECT_EQ(d2xx_usb::location_id(3, path, 0), 0x03142001u);
    EXPECT_EQ(d2xx_usb::location_id(3, path, 1), 0x03142002u);
    EXPECT_EQ(d2xx_usb::location_id(3, path, 3), 0x03142004u);
    const uint8_t root[] = {7};
    // Port 7 is the highest first port that leaves bit 23 clear, the bit expected to be set in the
    // hashed ids below.
    EXPECT_EQ(d2xx_usb::location_id(1, root, 0), 0x01700001u);

    // Deep or wide paths are hashed, never colliding with a packed path's form.
    const uint8_t deep[] = {1, 2, 3, 4, 5, 6};
    // Six ports are more than the five hex digits between bus and interface can hold, and port 17
    // does not fit into one digit.
    const uint8_t wide[] = {17, 1};
    const uint32_t a = d2xx_usb::location_id(1, deep, 0);
    const uint32_t b = d2xx_usb::location_id(1, wide, 0);
    EXPECT_EQ(a, d2xx_usb::location_id(1, deep, 0));
    EXPECT_NE(a, b);
    EXPECT_TRUE(a & 0x00800000u);
    EXPECT_TRUE(b & 0x00800000u);
    EXPECT_NE(d2xx_usb::location_id(1, deep, 0), d2xx_usb::location_id(1, deep, 1));

    // Every port of a five-level tree gives its own id.
    std::set<uint32_t> ids;
    for (uint8_t p1 = 1; p1 <= 15; ++p1)
        for (uint8_t p2 = 0; p2 <= 15; ++p2)
            for (unsigned i = 0; i < 4; ++i) {
                // Port numbers start at 1, so p2 == 0 stands for no second port and the span is
                // cut to one entry. That gives 15 * 16 * 4 = 960 ids, and a single collision would
                // make the set smaller.
                const uint8_t ports[] = {p1, p2};
                ids.insert(d2xx_usb::location_id(2, std::span(ports, p2 ? 2 : 1), i));
            }
    EXPECT_EQ(ids.size(), 15u * 16u * 4u);
}

TEST(UsbNodes, OneNodePerInterfaceWithTheInterfaceLetter) {
    auto dual = device("Korvan Device", 0x0700, 1, {2});
    dual.serial = "KV1234";
    const std::vector<UsbDeviceInfo> devices = {
        dual,
        device("Mouse", 0x0100, 1, {3}, 0x046D, 0xC077),  // not FTDI: not listed
        device("Quad RS232-HS", 0x0800, 2, {1, 1}, 0x0403, 0x6011),
        device("FT232R USB UART", 0x0600, 1, {4}, 0x0403, 0x6001),
        device("", 0x0500, 1, {5}),  // no product string: letter only
    };
    const auto nodes = d2xx_usb::build_nodes(devices);
    std::vector<std::string> descriptions;
    for (const auto& n : nodes)
        descriptions.emplace_back(n.node.Description);
    // Nodes follow the order of the devices, then of their interfaces. The letter is added only
    // for chips with several interfaces, so the FT232R keeps its plain name.
    EXPECT_EQ(descriptions,
              (std::vector<std::string>{"Korvan Device A", "Korvan Device B", "Quad RS232-HS A",
                                        "Quad RS232-HS B", "Quad RS232-HS C", "Quad RS232-HS D",
                                        "FT232R USB UART", "A", "B"}));
    EXPECT_EQ(nodes[0].node.Type, static_cast<DWORD>(FT_DEVICE_2232H));
    EXPECT_EQ(nodes[0].node.ID, 0x04036010u);
    EXPECT_EQ(nodes[0].node.LocId, 0x01200001u);
    EXPECT_EQ(nodes[1].node.LocId, 0x01200002u);
    // The serial gets the interface letter too, but without the space used in the description.
    EXPECT_STREQ(nodes[1].node.SerialNumber, "KV1234B");
    EXPECT_EQ(nodes[1].node.Flags, static_cast<DWORD>(FT_FLAGS_HISPEED));
    EXPECT_EQ(nodes[2].node.Type, static_cast<DWORD>(FT_DEVICE_4232H));
    // This is the position in the list passed in, where the skipped mouse still counts: the quad
    // chip is 2, not 1.
    EXPECT_EQ(nodes[2].device, 2u);
    EXPECT_EQ(nodes[5].interface_index, 3u);
    EXPECT_EQ(nodes[6].node.Type, static_cast<DWORD>(FT_DEVICE_232R));
    // The same product id as nodes[0], but release 0x0500 instead of 0x0700: the release number
    // decides the type here.
    EXPECT_EQ(nodes[7].node.Type, static_cast<DWORD>(FT_DEVICE_2232C));

    // Overlong strings are cut and stay terminated.
    auto longer = device(std::string(100, 'n'), 0x0700, 1, {1});
    // The node's fields hold 64 and 16 characters, so 63 and 15 remain beside the terminating
    // zero.
    longer.serial = std::string(40, 's');
    const auto cut = d2xx_usb::build_nodes({longer});
    EXPECT_EQ(std::string(cut[0].node.Description).size(), 63u);
    EXPECT_EQ(std::string(cut[0].node.SerialNumber).size(), 15u);
}

// Puts the recording driver under the FT_ functions before each test and takes it out afterwards,
// because the installed driver outlives a single test. Its two devices give four nodes, 0 and 1
// for "Korvan Device", 2 and 3 for "Other".
class UsbBackend : public ::testing::Test {
protected:
    void SetUp() override {
        d2xx_usb::install_driver(std::make_unique<FakeDriver>(
            log, std::vector<UsbDeviceInfo>{device("Korvan Device", 0x0700, 1, {2}),
                                            device("Other", 0x0700, 1, {3}, 0x0403, 0x6011)}));
    }
    void TearDown() override { d2xx_usb::install_driver(nullptr); }
    std::shared_ptr<Log> log = std::make_shared<Log>();
};

TEST_F(UsbBackend, EnumerateOpenAndClose) {
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    // Has to be an ASSERT: count is passed on as the capacity of the fixed array of four nodes.
    ASSERT_EQ(count, 4u);
    FT_DEVICE_LIST_INFO_NODE nodes[4];
    DWORD filled = count;
    ASSERT_EQ(FT_GetDeviceInfoList(nodes, &filled), FT_OK);
    EXPECT_STREQ(nodes[3].Description, "Other B");

    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Open(1, &h), FT_OK);
    // Index 4 is one past the last node. The failed open must leave h alone, since the next line
    // closes the handle opened before.
    EXPECT_EQ(FT_Open(4, &h), FT_DEVICE_NOT_FOUND);
    ASSERT_EQ(FT_Close(h), FT_OK);
    EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE);

    // The location travels in the pointer argument itself, not behind it, so the 32-bit id is
    // widened to pointer size before the cast.
    const uintptr_t location = nodes[2].LocId;
    ASSERT_EQ(FT_OpenEx(reinterpret_cast<void*>(location), FT_OPEN_BY_LOCATION, &h), FT_OK);
    ASSERT_EQ(FT_Close(h), FT_OK);
    EXPECT_EQ(FT_OpenEx(reinterpret_cast<void*>(uintptr_t{0x1234}), FT_OPEN_BY_LOCATION, &h),
              FT_DEVICE_NOT_FOUND);
    // Neither failed open appears, so both were refused before reaching the driver. The close
    // lines come from the port's destructor, which shows that FT_Close destroys the port.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"open Korvan Device/B", "Korvan Device/B close",
                                                    "open Other/A", "Other/A close"}));
}

TEST_F(UsbBackend, SettingsReachTheDriverUnchanged) {
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OpenEx(reinterpret_cast<void*>(uintptr_t{0x01200001}), FT_OPEN_BY_LOCATION, &h),
              FT_OK);
    // Drops the line recorded by opening, so the list below holds only what the settings sent.
    log->calls.clear();
    EXPECT_EQ(FT_ResetDevice(h), FT_OK);
    EXPECT_EQ(FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_EQ(FT_Purge(h, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(h, 115200), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(h, 3000000), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(h, 0), FT_INVALID_BAUD_RATE);
    EXPECT_EQ(FT_SetDataCharacteristics(h, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
    EXPECT_EQ(FT_SetDataCharacteristics(h, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_EVEN), FT_OK);
    EXPECT_EQ(FT_SetDataCharacteristics(h, FT_BITS_7, FT_STOP_BITS_2, FT_PARITY_SPACE), FT_OK);
    // Refused in turn: 9 data bits, stop value 1 (one stop bit is coded 0 and two are coded 2),
    // and parity 5, one above FT_PARITY_SPACE.
    EXPECT_EQ(FT_SetDataCharacteristics(h, 9, 0, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetDataCharacteristics(h, 8, 1, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetDataCharacteristics(h, 8, 0, 5), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetBitMode(h, 0x4F, FT_BITMODE_SYNC_BITBANG), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(h, 1), FT_OK);
    UCHAR latency = 0;
    EXPECT_EQ(FT_GetLatencyTimer(h, &latency), FT_OK);
    EXPECT_EQ(latency, 16);
    // IN requests: whole 64-byte steps from 64 bytes to 64 KiB.
    EXPECT_EQ(FT_SetUSBParameters(h, 3072, 0), FT_OK);
    // 0 and 32 are too small, 100 is not a multiple of 64, and 65600 is one 64-byte step above
    // 65536.
    for (DWORD refused : {0u, 32u, 100u, 65600u})
        EXPECT_EQ(FT_SetUSBParameters(h, refused, 0), FT_INVALID_PARAMETER) << refused;
    EXPECT_EQ(FT_SetRts(h), FT_OK);
    EXPECT_EQ(FT_ClrDtr(h), FT_OK);
    // The whole list is compared, which also proves that no refused value reached the port.
    EXPECT_EQ(log->calls, (std::vector<std::string>{
                              "Korvan Device/A reset", "Korvan Device/A purge rx tx",
                              "Korvan Device/A purge rx", "Korvan Device/A baud 115200",
                              "Korvan Device/A baud 3000000", "Korvan Device/A line 8 0 0",
                              "Korvan Device/A line 8 0 2", "Korvan Device/A line 7 2 4",
                              "Korvan Device/A bitmode 79 4", "Korvan Device/A latency 1",
                              "Korvan Device/A get latency", "Korvan Device/A in size 3072",
                              "Korvan Device/A rts 1", "Korvan Device/A dtr 0"}));
    log->fail = true;
    EXPECT_EQ(FT_ResetDevice(h), FT_IO_ERROR);
    // 9600 is a valid rate, yet a driver failure while setting it is reported as a bad baud rate,
    // unlike the other calls here.
    EXPECT_EQ(FT_SetBaudRate(h, 9600), FT_INVALID_BAUD_RATE);
    EXPECT_EQ(FT_SetDtr(h), FT_IO_ERROR);
    FT_Close(h);
}

TEST_F(UsbBackend, ReadsWritesAndTheQueue) {
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OpenEx(reinterpret_cast<void*>(uintptr_t{0x01200001}), FT_OPEN_BY_LOCATION, &h),
              FT_OK);
    // Three USB reads, the middle one without data: it must not end a read that is still waiting
    // for bytes.
    log->reads = {{'a', 'b'}, {}, {'c', 'd', 'e'}};
    DWORD waiting = 0;
    ASSERT_EQ(FT_GetQueueStatus(h, &waiting), FT_OK);
    EXPECT_EQ(waiting, 2u);
    // Waits for every requested byte across several USB reads.
    uint8_t buffer[8] = {};
    DWORD got = 0;
    ASSERT_EQ(FT_SetTimeouts(h, 0, 0), FT_OK);
    // The recorded sizes 1, 1, 2, 2 trace as follows: a and b come one by one, the next call asks
    // for the 2 bytes still missing and meets the empty read, and the last one takes c and d. The
    // e stays behind in the port.
    ASSERT_EQ(FT_Read(h, buffer, 4, &got), FT_OK);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
    // Each USB read asks for what is still wanted, never more: libftdi1 would
    // otherwise wait for the chip's latency timer to bring a packet without
    // data.
    EXPECT_EQ(log->read_sizes, (std::vector<int>{1, 1, 2, 2}));
    // With a timeout: what came, possibly less.
    ASSERT_EQ(FT_SetTimeouts(h, 20, 0), FT_OK);
    // Only e is left for the 8 bytes wanted. Running out of time is still FT_OK, so a caller has
    // to look at got.
    ASSERT_EQ(FT_Read(h, buffer, 8, &got), FT_OK);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(buffer[0], 'e');
    // Writes go on until everything is taken.
    DWORD written = 0;
    ASSERT_EQ(FT_Write(h, "id\n\r", 4, &written), FT_OK);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(std::string(log->written.begin(), log->written.end()), "id\n\r");
    // USB errors are errors, never waits.
    log->fail = true;
    // A timeout of 0 means waiting without limit, so a backend that took the error for "no data
    // yet" would hang in the read below.
    ASSERT_EQ(FT_SetTimeouts(h, 0, 0), FT_OK);
    EXPECT_EQ(FT_Read(h, buffer, 4, &got), FT_IO_ERROR);
    EXPECT_EQ(FT_Write(h, "x", 1, &written), FT_IO_ERROR);
    EXPECT_EQ(FT_GetQueueStatus(h, &waiting), FT_IO_ERROR);
    FT_Close(h);
}
