// The FTDI access layer on virtual chips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftdi/ftdi.h"
#include "lab/d2xx_virtual/chip.h"

namespace dv = d2xx_virtual;

namespace {

// The tests plug virtual chips in, drive them through the ftdi_* calls, then check both the return
// value and the state the chip itself reports. Order matters: ftdi_init takes a snapshot of the
// attached interfaces, and finding or opening by index works from that snapshot, so chips are
// plugged before the Context is made. Opening by location goes round the snapshot and also reaches
// chips plugged later. The calls tested here give 0 or a count on success and a negative number on
// failure, except ftdi_setrts and ftdi_setdtr, which pass on a D2XX status.
constexpr int vid = 0x0403;
constexpr int pid = 0x6010;

// Owns a context made by ftdi_new and ftdi_init.
struct Context {
    // Must stay declared before init_result: members are initialised in declaration order, and
    // ftdi_init needs the pointer.
    ftdi_context* ftdi = ftdi_new();
    int init_result = ftdi_init(ftdi);
    // Frees the context but makes no call to ftdi_usb_close, so a test that opens an interface
    // closes it itself.
    ~Context() { ftdi_free(ftdi); }
    ftdi_context* operator->() const { return ftdi; }
    // Lets a Context be passed straight to the ftdi_* calls, while operator-> gives the tests the
    // context's fields.
    operator ftdi_context*() const { return ftdi; }
};

// Lists through a new context on each call, so the result shows the chips plugged at that moment.
// The descriptions are copied into strings, which stay valid after the list and the context are
// gone.
std::vector<std::string> listed_descriptions(int selector, int vendor = vid, int product = pid) {
    Context c;
    ftdi_set_interface(c, selector);
    ftdi_device_list* list = nullptr;
    const int count = ftdi_usb_find_all(c, &list, vendor, product);
    std::vector<std::string> out;
    for (auto* e = list; e; e = e->next)
        out.emplace_back(e->dev->Description);
    // The returned count has to agree with the nodes actually linked in the list.
    EXPECT_EQ(count, static_cast<int>(out.size()));
    ftdi_list_free(&list);
    // Freeing also resets the caller's pointer, so no dangling list is left behind.
    EXPECT_EQ(list, nullptr);
    return out;
}

// A far end that keeps what it gets and sends when told.
class RecordingPeer : public dv::BytePeer {
public:
    // The link arrives only here, so the peer must be attached to an interface before send() is
    // called.
    void on_attach(std::shared_ptr<dv::HostLink> link) override { m_link = link; }
    void on_bytes(std::span<const uint8_t> bytes) override {
        // The same lock guards the copy made in received(), so bytes may arrive on one thread
        // while the test reads them on another.
        std::lock_guard lock(m_mutex);
        m_received.insert(m_received.end(), bytes.begin(), bytes.end());
    }
    void send(const std::string& text) {
        m_link->send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    std::string received() {
        std::lock_guard lock(m_mutex);
        return std::string(m_received.begin(), m_received.end());
    }

private:
    std::shared_ptr<dv::HostLink> m_link;
    std::mutex m_mutex;
    std::vector<uint8_t> m_received;
};

class FtdiAccess : public ::testing::Test {
protected:
    // Runs after the test body, when its ScopedChip locals are already gone, so that no chip still
    // plugged reaches the next test.
    void TearDown() override { dv::unplug_all(); }
};

}  // namespace

TEST_F(FtdiAccess, NoChipAttached) {
    Context c;
    EXPECT_EQ(c.init_result, 0);
    EXPECT_EQ(c->device_count, 0);
    EXPECT_EQ(c->snapshot, nullptr);
    EXPECT_EQ(c->index, -1);
    EXPECT_EQ(c->interface, 0);
    EXPECT_EQ(c->handle, nullptr);
    ftdi_device_list* list = reinterpret_cast<ftdi_device_list*>(&c);  // must be overwritten
    // Finding nothing is a valid answer with count 0, whereas opening nothing, or passing a null
    // context, is an error with -1.
    EXPECT_EQ(ftdi_usb_find_all(c, &list, vid, pid), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ftdi_usb_open_desc_index(c, vid, pid, nullptr, nullptr, 0), -1);
    EXPECT_EQ(ftdi_usb_find_all(nullptr, &list, vid, pid), -1);
    EXPECT_STREQ(ftdi_get_error_string(c), "ftdi_get_error_string(): unimplemented");
}

TEST_F(FtdiAccess, InterfaceSelectorsOnEveryChipKind) {
    // The last number is the location base. With 0x100, interface 0 of a dual chip is reached as
    // loc:00000101 and interface 1 as loc:00000102, which later tests rely on. The layout also
    // appends the letter, giving "Korvan Device A" and "Korvan Device B".
    dv::ScopedChip dual(dv::make_chip_layout(dv::ChipType::ft2232h, "Korvan Device", 0x100));
    dv::ScopedChip quad(
        dv::make_chip_layout(dv::ChipType::ft4232h, "Quad RS232-HS", 0x200, 0x0403, 0x6011));
    // Single-interface chips qualify for A whatever their description ends in.
    auto single_spec =
        dv::make_chip_layout(dv::ChipType::ft232r, "USB Serial B", 0x300, 0x0403, 0x6001);
    dv::ScopedChip single(single_spec);
    // There is no letter to go by here at all, yet the chip must be listed under selector 1 and
    // not under 2.
    auto blank_spec = dv::make_chip_layout(dv::ChipType::ft232h, "", 0x400, 0x0403, 0x6014);
    dv::ScopedChip blank(blank_spec);
    // A dual chip under another product id never qualifies for 0x6010.
    dv::ScopedChip other(dv::make_chip_layout(dv::ChipType::ft2232c, "Other", 0x500, 0x0403, 0x6012));
    // An empty description ends in nothing.
    auto nameless = dv::make_chip_layout(dv::ChipType::ft2232h, "x", 0x600);
    // Only the first interface loses its text. Selector 0 still lists it as "", selector 1 leaves
    // it out because no final A is found, and its sibling "x B" still answers to selector 2.
    nameless.interfaces[0].description = "";
    dv::ScopedChip unnamed(nameless);

    using L = std::vector<std::string>;
    struct Row {
        int selector;
        int product;
        L expected;
    };
    // Selector 0 takes every interface of the product, and 1 to 4 take those ending in A to D.
    // Selectors 5 and -1 match nothing and do not fall back to listing all.
    const Row rows[] = {
        {0, pid, {"Korvan Device A", "Korvan Device B", "", "x B"}},
        {1, pid, {"Korvan Device A"}},
        {2, pid, {"Korvan Device B", "x B"}},
        {3, pid, {}},
        {4, pid, {}},
        {5, pid, {}},
        {-1, pid, {}},
        {1, 0x6011, {"Quad RS232-HS A"}},
        {2, 0x6011, {"Quad RS232-HS B"}},
        {3, 0x6011, {"Quad RS232-HS C"}},
        {4, 0x6011, {"Quad RS232-HS D"}},
        {0, 0x6011, {"Quad RS232-HS A", "Quad RS232-HS B", "Quad RS232-HS C", "Quad RS232-HS D"}},
        {1, 0x6001, {"USB Serial B"}},
        {2, 0x6001, {}},
        {3, 0x6001, {}},
        {4, 0x6001, {}},
        {1, 0x6014, {""}},
        {2, 0x6014, {}},
        {1, 0x6012, {"Other A"}},
        {3, 0x6012, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(listed_descriptions(row.selector, vid, row.product), row.expected)
            << "selector " << row.selector << ", product 0x" << std::hex << row.product;
}

TEST_F(FtdiAccess, OpenByIndexFollowsTheSelector) {
    dv::ScopedChip chip(dv::make_chip_layout(dv::ChipType::ft2232h, "Korvan Device", 0x100));
    struct Row {
        int selector;
        unsigned index;
        int result;
        int opened;  // interface index, -1 none
        int snapshot_index;
    };
    // The index counts only the interfaces the selector admits, while c->index holds the position
    // in the whole snapshot. Selector 2 with index 0 therefore opens B, at snapshot position 1,
    // and selector 1 with index 1 fails because the chip has just one A.
    const Row rows[] = {
        {1, 0, 0, 0, 0},    {2, 0, 0, 1, 1},    {0, 1, 0, 1, 1},    {0, 0, 0, 0, 0},
        {1, 1, -1, -1, -1}, {3, 0, -1, -1, -1}, {4, 0, -1, -1, -1}, {0, 2, -1, -1, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("selector " + std::to_string(row.selector) + " index " +
                     std::to_string(row.index));
        Context c;
        ftdi_set_interface(c, row.selector);
        EXPECT_EQ(ftdi_usb_open_desc_index(c, vid, pid, nullptr, nullptr, row.index), row.result);
        EXPECT_EQ(c->index, row.snapshot_index);
        // Looks at both interfaces, so opening the wrong one is noticed too. With opened at -1 the
        // comparison is false for both, meaning that a failed call must leave nothing open.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(chip->interface(static_cast<std::size_t>(i)).state().open, i == row.opened);
        // The chip outlives the rows, so an interface left open here would break the next row's
        // check.
        if (row.result == 0) {
            EXPECT_EQ(ftdi_usb_close(c), 0);
        }
    }
    // Description and serial are refused with a message.
    Context c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ftdi_usb_open_desc_index(c, vid, pid, "Korvan Device A", nullptr, 0), -2);
    EXPECT_EQ(ftdi_usb_open_desc_index(c, vid, pid, nullptr, "FT1234", 0), -2);
    // Comparing the whole text shows that each refusal prints its message exactly once.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ftdi_usb_open_desc_index() by 'description' or 'serial' not implemented.\n"
              "ftdi_usb_open_desc_index() by 'description' or 'serial' not implemented.\n");
}

TEST_F(FtdiAccess, LocationKeysAreFormattedAndParsed) {
    FT_DEVICE_LIST_INFO_NODE node{};
    node.LocId = 0x1234;
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    // The result is the length without the terminator: 4 characters for "loc:" and 8 hex digits
    // make 12.
    EXPECT_EQ(ftdi_usb_get_location(&node, buffer, sizeof buffer), 12);
    EXPECT_STREQ(buffer, "loc:00001234");
    // Twelve bytes hold 11 characters and the terminator, so the last digit is lost and the call
    // reports -2. The 13 bytes used further down are the smallest size that fits.
    EXPECT_EQ(ftdi_usb_get_location(&node, buffer, 12), -2);
    EXPECT_STREQ(buffer, "loc:0000123");  // truncated, still terminated
    node.LocId = 0xFFFFFFFF;
    EXPECT_EQ(ftdi_usb_get_location(&node, buffer, 13), 12);
    EXPECT_STREQ(buffer, "loc:FFFFFFFF");
    // Filled again so that an untouched first byte proves that size 0 writes nothing, not even a
    // terminator.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(ftdi_usb_get_location(&node, buffer, 0), -1);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(ftdi_usb_get_location(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(ftdi_usb_get_location(&node, nullptr, 64), -1);

    auto layout = dv::make_chip_layout(dv::ChipType::ft2232h, "Korvan Device", 0);
    layout.interfaces[0].location_id = 0x1234;
    layout.interfaces[1].location_id = 0xABCDEF01;
    dv::ScopedChip chip(layout);
    struct Row {
        const char* key;
        int result;
        int opened;
    };
    // A key is lower-case "loc:" followed directly by hex digits of either case, with leading
    // zeros optional. A malformed key gives -2, a well-formed one that matches no interface gives
    // -1. 0x100001234 needs 33 bits and must not be cut down to 0x1234, which would open interface
    // 0; the long row of nines exceeds even 64 bits and counts as malformed.
    const Row rows[] = {
        {"loc:1234", 0, 0},     {"loc:00001234", 0, 0},
        {"loc:abcdef01", 0, 1}, {"loc:ABCDEF01", 0, 1},
        {"LOC:1234", -2, -1},   {"1234", -2, -1},
        {"loc:", -2, -1},       {"loc:xyz", -2, -1},
        {"loc: 1234", -2, -1},  {"loc:-1234", -2, -1},
        {"", -2, -1},           {"loc:99999999999999999999999", -2, -1},
        {"loc:5678", -1, -1},   {"loc:100001234", -1, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        Context c;
        // Vendor and product are 0 here and the matching chip still opens, so the location alone
        // decides.
        EXPECT_EQ(ftdi_usb_open_location(c, 0, 0, row.key), row.result);
        // Stays -1 even after a successful open, because a location has no position in the
        // snapshot.
        EXPECT_EQ(c->index, -1);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(chip->interface(static_cast<std::size_t>(i)).state().open, i == row.opened);
        if (row.result == 0)
            ftdi_usb_close(c);
    }
    Context c;
    EXPECT_EQ(ftdi_usb_open_location(c, vid, pid, nullptr), -2);

    // A key taken from one context opens the same interface from another.
    Context lister;
    ftdi_set_interface(lister, INTERFACE_B);
    ftdi_device_list* list = nullptr;
    // Asserted rather than expected, since list->dev is read next and an empty list would be null.
    ASSERT_EQ(ftdi_usb_find_all(lister, &list, vid, pid), 1);
    // The key is written into the local buffer, so it survives the freeing of the list it came
    // from.
    ASSERT_EQ(ftdi_usb_get_location(list->dev, buffer, 64), 12);
    ftdi_list_free(&list);
    Context opener;
    ASSERT_EQ(ftdi_usb_open_location(opener, vid, pid, buffer), 0);
    EXPECT_TRUE(chip->interface(1).state().open);
    ftdi_usb_close(opener);
}

TEST_F(FtdiAccess, SnapshotIsTakenOnceAtInit) {
    dv::ScopedChip first(dv::make_chip_layout(dv::ChipType::ft2232h, "First", 0x100));
    Context c;
    dv::ScopedChip late(dv::make_chip_layout(dv::ChipType::ft2232h, "Late", 0x200));
    // Two is the number of interfaces of the first chip; the late one would have made it four.
    EXPECT_EQ(c->device_count, 2);
    ftdi_set_interface(c, INTERFACE_A);
    ftdi_device_list* list = nullptr;
    EXPECT_EQ(ftdi_usb_find_all(c, &list, vid, pid), 1);
    EXPECT_STREQ(list->dev->Description, "First A");
    ftdi_list_free(&list);
    // With selector A, index 1 would be "Late A" if the call looked at the bus again, so the
    // failure shows that it uses the old snapshot.
    EXPECT_EQ(ftdi_usb_open_desc_index(c, vid, pid, nullptr, nullptr, 1), -1);
    // Opening by location does not use the snapshot.
    EXPECT_EQ(ftdi_usb_open_location(c, vid, pid, "loc:00000201"), 0);
    EXPECT_TRUE(late->interface(0).state().open);
    ftdi_usb_close(c);
    // A new context sees both.
    EXPECT_EQ(listed_descriptions(INTERFACE_A), (std::vector<std::string>{"First A", "Late A"}));
}

TEST_F(FtdiAccess, ReadsWithAndWithoutTimeout) {
    dv::ScopedChip chip(dv::make_chip_layout(dv::ChipType::ft2232h, "Korvan Device", 0x100));
    auto peer = std::make_shared<RecordingPeer>();
    chip->interface(0).attach(peer);
    Context c;
    ASSERT_EQ(ftdi_usb_open_location(c, vid, pid, "loc:00000101"), 0);
    unsigned char buffer[64];

    EXPECT_EQ(ftdi_read_data(c, buffer, 64), 0);  // nothing waiting: at once
    peer->send("hello");
    EXPECT_EQ(ftdi_read_data(c, buffer, 64), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
    peer->send("abcdef");
    EXPECT_EQ(ftdi_read_data(c, buffer, 2), 2);  // never more than asked
    EXPECT_EQ(ftdi_read_data(c, buffer, 64), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "cdef");

    // A timeout is not an error; the timeouts are back to 0 afterwards.
    const auto start = std::chrono::steady_clock::now();
    // Waits out the full 50 ms and then reports 0 bytes, unlike ftdi_read_data, which returns at
    // once when nothing is waiting.
    EXPECT_EQ(ftdi_read_data_with_timeout(c, buffer, 8, 50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // A timeout left set would let the direct FT_Read further down return before all its bytes are
    // in.
    EXPECT_EQ(chip->interface(0).state().read_timeout_ms, 0u);
    peer->send("xyz");
    // Bytes that came in before the timeout are kept: 3 of the 8 asked for is a success.
    EXPECT_EQ(ftdi_read_data_with_timeout(c, buffer, 8, 20), 3);
    peer->send("12345678");
    EXPECT_EQ(ftdi_read_data_with_timeout(c, buffer, 8, 1000), 8);

    // With the timeouts back at 0, D2XX waits for every requested byte.
    std::thread later([&] {
        peer->send("ab");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        peer->send("cd");
    });
    DWORD got = 0;
    // Goes to D2XX directly because ftdi_read_data does not wait for missing bytes.
    EXPECT_EQ(FT_Read(c->handle, buffer, 4, &got), FT_OK);
    // Joined before the checks, as the thread uses peer by reference and a std::thread destroyed
    // while joinable ends the process.
    later.join();
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");

    EXPECT_EQ(ftdi_write_data(c, reinterpret_cast<const unsigned char*>("id\n\r"), 4), 4);
    EXPECT_EQ(peer->received(), "id\n\r");
    // Bad arguments give -2, which keeps them apart from the -1 of a failed device call.
    EXPECT_EQ(ftdi_read_data(c, nullptr, 4), -2);
    EXPECT_EQ(ftdi_read_data(c, buffer, -1), -2);
    ftdi_usb_close(c);
}

TEST_F(FtdiAccess, LinePropertiesAreMapped) {
    dv::ScopedChip chip(dv::make_chip_layout(dv::ChipType::ft2232h, "Korvan Device", 0x100));
    Context c;
    ASSERT_EQ(ftdi_usb_open_location(c, vid, pid, "loc:00000101"), 0);
    struct Row {
        int bits, stop, parity;
        uint8_t want_bits, want_stop, want_parity;
    };
    // Unsupported values fall back and the call still returns 0: 5 and 9 data bits become 8, stop
    // values 1 and 3 become 0, and parities 5 and 99 become 0. The last row changes all three at
    // once, to show that they do not disturb each other.
    const Row rows[] = {
        {8, 0, 0, 8, 0, 0},  {7, 0, 0, 7, 0, 0}, {5, 0, 0, 8, 0, 0}, {9, 0, 0, 8, 0, 0},
        {8, 1, 0, 8, 0, 0},  {8, 2, 0, 8, 2, 0}, {8, 3, 0, 8, 0, 0}, {8, 0, 1, 8, 0, 1},
        {8, 0, 2, 8, 0, 2},  {8, 0, 3, 8, 0, 3}, {8, 0, 4, 8, 0, 4}, {8, 0, 5, 8, 0, 0},
        {8, 0, 99, 8, 0, 0}, {7, 2, 2, 7, 2, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.bits) + "/" + std::to_string(row.stop) + "/" +
                     std::to_string(row.parity));
        EXPECT_EQ(ftdi_set_line_property(c, row.bits, row.stop, row.parity), 0);
        const auto s = chip->interface(0).state().line.settings;
        EXPECT_EQ(s.data_bits, row.want_bits);
        EXPECT_EQ(s.stop_bits, row.want_stop);
        EXPECT_EQ(s.parity, row.want_parity);
    }
    EXPECT_EQ(ftdi_set_baudrate(c, 115200), 0);
    EXPECT_EQ(chip->interface(0).state().line.settings.baud, 115200u);
    // A rate of 0 is refused as an argument with -2, while a rate the chip cannot produce comes
    // back as -1.
    EXPECT_EQ(ftdi_set_baudrate(c, 0), -2);
    EXPECT_EQ(ftdi_set_baudrate(c, 50000000), -1);  // beyond the chip
    ftdi_usb_close(c);
}

TEST_F(FtdiAccess, SettingsModemLinesAndFailures) {
    dv::ScopedChip chip(dv::make_chip_layout(dv::ChipType::ft2232h, "Korvan Device", 0x100));
    Context c;
    ASSERT_EQ(ftdi_usb_open_location(c, vid, pid, "loc:00000102"), 0);
    // Location 0x102 is the second interface, so the state is read from interface(1) throughout.
    auto& iface = chip->interface(1);

    // Starts at 0 so that the 16 checked below can only have been written by the call.
    unsigned char latency = 0;
    EXPECT_EQ(ftdi_get_latency_timer(c, &latency), 0);
    EXPECT_EQ(latency, 16);
    EXPECT_EQ(ftdi_set_latency_timer(c, 1), 0);
    EXPECT_EQ(ftdi_get_latency_timer(c, &latency), 0);
    EXPECT_EQ(latency, 1);
    EXPECT_EQ(ftdi_set_bitmode(c, 0x4F, BITMODE_SYNCBB), 0);
    EXPECT_EQ(iface.state().bit_mode, BITMODE_SYNCBB);
    EXPECT_EQ(iface.state().direction, 0x4F);
    EXPECT_EQ(ftdi_set_bitmode(c, 0xFF, 0x77), -1);
    EXPECT_EQ(ftdi_disable_bitbang(c), 0);
    EXPECT_EQ(ftdi_usb_reset(c), 0);
    EXPECT_EQ(ftdi_tcioflush(c), 0);
    // The counts are exact: the bit-mode calls before add no reset, the reset does not purge, and
    // the flush does not reset.
    EXPECT_EQ(iface.state().resets, 1u);
    EXPECT_EQ(iface.state().purges, 1u);

    EXPECT_EQ(ftdi_setrts(c, 1), 0);
    EXPECT_EQ(ftdi_setdtr(c, 1), 0);
    EXPECT_TRUE(iface.state().line.rts);
    EXPECT_TRUE(iface.state().line.dtr);
    EXPECT_EQ(ftdi_setrts(c, 0), 0);
    EXPECT_FALSE(iface.state().line.rts);

    // Refused calls become -1; the modem-line calls hand on the D2XX status.
    iface.set_faults(
        {.refuse = dv::fail_reset | dv::fail_purge | dv::fail_modem | dv::fail_latency});
    EXPECT_EQ(ftdi_usb_reset(c), -1);
    EXPECT_EQ(ftdi_tcioflush(c), -1);
    EXPECT_EQ(ftdi_set_latency_timer(c, 2), -1);
    EXPECT_EQ(ftdi_setrts(c, 1), FT_IO_ERROR);
    EXPECT_EQ(ftdi_setdtr(c, 0), FT_IO_ERROR);
    // Faults are cleared first, so the failures below come from the unplugging alone.
    iface.set_faults({});

    // Unplugged: every call fails.
    chip->unplug();
    unsigned char buffer[4];
    EXPECT_EQ(ftdi_usb_reset(c), -1);
    EXPECT_EQ(ftdi_read_data(c, buffer, 4), -1);
    EXPECT_EQ(ftdi_read_data_with_timeout(c, buffer, 4, 10), -1);
    EXPECT_EQ(ftdi_write_data(c, buffer, 4), -1);
    EXPECT_EQ(ftdi_set_baudrate(c, 9600), -1);
    EXPECT_EQ(ftdi_setdtr(c, 1), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(ftdi_usb_close(c), -1);
    // The handle stays in the context after closing, but is refused from then on.
    EXPECT_NE(c->handle, nullptr);
    EXPECT_EQ(ftdi_usb_close(c), -1);
}

TEST_F(FtdiAccess, SynchronousBitBangGivesOneSamplePerByte) {
    dv::ScopedChip chip(dv::make_chip_layout(dv::ChipType::ft2232h, "Korvan Device", 0x100));
    struct Pins : dv::PinPeer {
        std::vector<std::pair<uint8_t, uint8_t>> seen;
        uint8_t on_sample(uint8_t outputs, uint8_t direction) override {
            seen.emplace_back(outputs, direction);
            // The outputs arrive already masked by the direction, so their high nibble is 0 and
            // the inverse holds all four input bits high: 0x05 is answered with 0xFA.
            return static_cast<uint8_t>(~outputs);
        }
    };
    auto pins = std::make_shared<Pins>();
    chip->interface(1).attach_pins(pins);
    Context c;
    ASSERT_EQ(ftdi_usb_open_location(c, vid, pid, "loc:00000102"), 0);
    ASSERT_EQ(ftdi_set_bitmode(c, 0x0F, BITMODE_SYNCBB), 0);
    const unsigned char out[] = {0x00, 0xFF, 0x35};
    EXPECT_EQ(ftdi_write_data(c, out, 3), 3);
    unsigned char in[8];
    // Eight bytes are asked for but three come back, one sample for each byte written.
    EXPECT_EQ(ftdi_read_data(c, in, 8), 3);
    // Each read shows the pins before its byte is driven: output bits as the
    // byte before drove them, input bits as the peer answered that byte (the
    // inverse of the outputs' low nibble, shifted into the high nibble). The
    // first shows the pins as the mode found them: all high.
    EXPECT_EQ(in[0], 0xFF);
    // After 0x00 the low nibble is driven to 0 and the peer answers 0xFF, whose high nibble gives
    // 0xF0. After 0xFF the low nibble is F and the answer 0xF0 again supplies a high nibble of F,
    // so the next sample is 0xFF.
    EXPECT_EQ(in[1], 0xF0);
    EXPECT_EQ(in[2], 0xFF);
    // Asserted because seen[2] is read next; that entry is 0x35 masked with direction 0x0F, which
    // leaves 0x05.
    ASSERT_EQ(pins->seen.size(), 3u);
    EXPECT_EQ(pins->seen[2], std::make_pair(uint8_t{0x05}, uint8_t{0x0F}));
    ftdi_usb_close(c);
}
