// The virtual D2XX backend: D2XX semantics, the wire model, faults, bit modes
// and the TCP bridge.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "d2xx/d2xx.h"
#include "lab/d2xx_virtual/bridge_peer.h"
#include "lab/d2xx_virtual/chip.h"
#include "support/hermetic.h"
#include "support/thread_wait.h"

namespace dv = d2xx_virtual;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}
std::string text(const std::vector<uint8_t>& b) {
    return {b.begin(), b.end()};
}

class Peer : public dv::BytePeer {
public:
    explicit Peer(std::optional<dv::LineSettings> wire = std::nullopt) : m_wire(wire) {}
    std::optional<dv::LineSettings> wire_settings() const override { return m_wire; }
    void on_attach(std::shared_ptr<dv::HostLink> link) override { m_link = link; }
    void on_line(const dv::LineState& line) override {
        std::lock_guard lock(m_mutex);
        lines.push_back(line);
    }
    void on_bytes(std::span<const uint8_t> b) override {
        std::lock_guard lock(m_mutex);
        received.insert(received.end(), b.begin(), b.end());
    }
    void send(const std::string& s) { m_link->send(bytes(s)); }
    std::string got() {
        std::lock_guard lock(m_mutex);
        return text(received);
    }
    std::vector<dv::LineState> lines;
    std::vector<uint8_t> received;

private:
    std::optional<dv::LineSettings> m_wire;
    std::shared_ptr<dv::HostLink> m_link;
    std::mutex m_mutex;
};

// An open handle on interface `index` of a chip, closed at the end.
struct Open {
    FT_HANDLE handle = nullptr;
    Open(const dv::VirtualChip& chip, std::size_t index) {
        const uintptr_t location = chip.layout().interfaces.at(index).location_id;
        EXPECT_EQ(FT_OpenEx(reinterpret_cast<void*>(location), FT_OPEN_BY_LOCATION, &handle),
                  FT_OK);
    }
    ~Open() { FT_Close(handle); }
    std::string read(DWORD size, DWORD timeout_ms) {
        EXPECT_EQ(FT_SetTimeouts(handle, timeout_ms, 0), FT_OK);
        std::vector<uint8_t> buffer(size);
        DWORD got = 0;
        EXPECT_EQ(FT_Read(handle, buffer.data(), size, &got), FT_OK);
        buffer.resize(got);
        return text(buffer);
    }
    DWORD waiting() {
        DWORD n = 0;
        EXPECT_EQ(FT_GetQueueStatus(handle, &n), FT_OK);
        return n;
    }
    void write(const std::string& s) {
        DWORD written = 0;
        EXPECT_EQ(FT_Write(handle, s.data(), static_cast<DWORD>(s.size()), &written), FT_OK);
        EXPECT_EQ(written, s.size());
    }
    void line(const dv::LineSettings& s) {
        ASSERT_EQ(FT_SetBaudRate(handle, s.baud), FT_OK);
        ASSERT_EQ(FT_SetDataCharacteristics(handle, s.data_bits, s.stop_bits, s.parity), FT_OK);
    }
};

class VirtualBackend : public ::testing::Test {
protected:
    void TearDown() override { dv::unplug_all(); }
    dv::ScopedChip chip{dv::make_chip_layout(dv::ChipType::ft2232h, "Test", 0x100)};
};

}  // namespace

TEST(UartWire, TranscodeBetweenSettings) {
    const auto message = bytes("{\"id\":{\"model\":\"x\"}}\r\nCLI>");
    struct Row {
        dv::LineSettings from, to;
        bool intact;
    };
    const Row rows[] = {
        {dv::line_8n1(115200), dv::line_8n1(115200), true},
        {dv::line_8e1(115200), dv::line_8e1(115200), true},
        {dv::line_8n1(115200), dv::line_8n1(114000), true},  // 1 % off still samples right
        {dv::line_8n1(115200), dv::LineSettings{115200, 8, 2, 0}, true},  // extra stop bit idles
        {dv::line_8n1(115200), dv::line_8n1(9600), false},
        {dv::line_8n1(9600), dv::line_8n1(115200), false},
        {dv::line_8n1(115200), dv::line_8n1(57600), false},
        // The parity bit lands where the stop bit is expected: framing errors
        // only, the data bits survive.
        {dv::line_8e1(115200), dv::line_8n1(115200), true},
        {dv::line_8n1(115200), dv::line_8e1(115200), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.from.baud) + "/" + std::to_string(row.from.parity) +
                     " -> " + std::to_string(row.to.baud) + "/" + std::to_string(row.to.parity));
        const auto out = dv::uart_transcode(message, row.from, row.to);
        if (row.intact)
            EXPECT_EQ(out, message);
        else
            EXPECT_NE(out, message);
    }
    // Seven data bits lose the top bit.
    EXPECT_EQ(dv::uart_transcode(std::vector<uint8_t>{0xC1}, dv::line_8n1(), {115200, 7, 0, 0}),
              std::vector<uint8_t>{0x41});
    EXPECT_EQ(dv::frame_bits(dv::line_8e1()), 11u);
    EXPECT_EQ(dv::wire_time(dv::line_8n1(1000), 3), std::chrono::milliseconds(30));
}

TEST_F(VirtualBackend, EnumerationIsPerThreadAndBounded) {
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 2u);
    std::thread other([] {
        dv::ScopedChip more(dv::make_chip_layout(dv::ChipType::ft4232h, "Quad", 0x200));
        DWORD n = 0;
        FT_CreateDeviceInfoList(&n);
        EXPECT_EQ(n, 6u);
    });
    other.join();
    // This thread's list is still its own.
    FT_DEVICE_LIST_INFO_NODE nodes[4] = {};
    DWORD filled = 0;
    ASSERT_EQ(FT_GetDeviceInfoList(nodes, &filled), FT_OK);
    EXPECT_EQ(filled, 2u);
    EXPECT_STREQ(nodes[0].Description, "Test A");
    EXPECT_STREQ(nodes[1].Description, "Test B");
    EXPECT_EQ(nodes[1].ID, 0x04036010u);
    EXPECT_EQ(nodes[1].LocId, 0x102u);
    EXPECT_EQ(nodes[1].Type, static_cast<DWORD>(FT_DEVICE_2232H));
    EXPECT_EQ(sizeof(FT_DEVICE_LIST_INFO_NODE), 104u);
    // A capacity given in *count is respected.
    FT_DEVICE_LIST_INFO_NODE one[1] = {};
    filled = 1;
    ASSERT_EQ(FT_GetDeviceInfoList(one, &filled), FT_OK);
    EXPECT_EQ(filled, 1u);

    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Open(1, &h), FT_OK);
    EXPECT_TRUE(chip->interface(1).state().open);
    FT_HANDLE again = nullptr;
    EXPECT_EQ(FT_Open(1, &again), FT_DEVICE_NOT_OPENED);  // one owner at a time
    EXPECT_EQ(FT_Open(2, &again), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(-1, &again), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Close(h), FT_OK);
    EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE);
    DWORD n = 0;
    EXPECT_EQ(FT_GetQueueStatus(h, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_ResetDevice(reinterpret_cast<FT_HANDLE>(0x1234)), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_OpenEx(reinterpret_cast<void*>(uintptr_t{0x101}), 1, &h), FT_NOT_SUPPORTED);
    EXPECT_THROW(dv::plug(dv::ChipLayout{}), std::invalid_argument);  // no interfaces for its type
}

TEST_F(VirtualBackend, PeerSeesSettingsModemLinesAndBytes) {
    auto peer = std::make_shared<Peer>(dv::line_8n1(115200));
    chip->interface(0).attach(peer);
    Open port(*chip, 0);
    port.line(dv::line_8n1(115200));
    ASSERT_EQ(FT_SetRts(port.handle), FT_OK);
    ASSERT_EQ(FT_SetDtr(port.handle), FT_OK);
    ASSERT_EQ(FT_ClrRts(port.handle), FT_OK);
    ASSERT_FALSE(peer->lines.empty());
    EXPECT_EQ(peer->lines.back().settings, dv::line_8n1(115200));
    EXPECT_FALSE(peer->lines.back().rts);
    EXPECT_TRUE(peer->lines.back().dtr);
    port.write("id\n\r");
    EXPECT_EQ(peer->got(), "id\n\r");
    peer->send("CLI>");
    EXPECT_EQ(port.read(4, 100), "CLI>");

    // A host at another rate or frame hears garbage and is heard as garbage.
    port.line(dv::line_8e1(115200));
    peer->send("CLI>");
    EXPECT_NE(port.read(64, 50), "CLI>");
    port.line(dv::line_8n1(9600));
    peer->received.clear();
    port.write("id\n\r");
    EXPECT_NE(peer->got(), "id\n\r");

    // Invalid settings are refused.
    EXPECT_EQ(FT_SetBaudRate(port.handle, 0), FT_INVALID_BAUD_RATE);
    EXPECT_EQ(FT_SetDataCharacteristics(port.handle, 6, 0, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetDataCharacteristics(port.handle, 8, 1, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetDataCharacteristics(port.handle, 8, 0, 5), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetLatencyTimer(port.handle, 0), FT_INVALID_PARAMETER);
}

TEST_F(VirtualBackend, ReadTimeoutsQueueAndPurge) {
    auto peer = std::make_shared<Peer>();
    chip->interface(0).attach(peer);
    Open port(*chip, 0);
    EXPECT_EQ(port.waiting(), 0u);
    const auto start = Clock::now();
    EXPECT_EQ(port.read(4, 40), "");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
    peer->send("abcdef");
    EXPECT_EQ(port.waiting(), 6u);
    EXPECT_EQ(port.read(4, 0), "abcd");
    EXPECT_EQ(port.read(4, 10), "ef");
    peer->send("zz");
    ASSERT_EQ(FT_Purge(port.handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_EQ(port.waiting(), 0u);
    peer->send("yy");
    ASSERT_EQ(FT_ResetDevice(port.handle), FT_OK);
    EXPECT_EQ(port.waiting(), 0u);
    DWORD got = 1;
    EXPECT_EQ(FT_Read(port.handle, nullptr, 0, &got), FT_OK);
    EXPECT_EQ(got, 0u);
}

TEST_F(VirtualBackend, FaultsSilenceGarbageShortReadsAndRefusals) {
    auto peer = std::make_shared<Peer>();
    chip->interface(0).attach(peer);
    Open port(*chip, 0);
    auto& iface = chip->interface(0);

    iface.set_faults({.silence = true});
    peer->send("hello");
    EXPECT_EQ(port.read(5, 30), "");

    iface.set_faults({.garbage = true});
    peer->send("hello");
    const auto noise = port.read(5, 100);
    EXPECT_EQ(noise.size(), 5u);
    EXPECT_NE(noise, "hello");

    iface.set_faults({.short_read = 3});
    peer->send("hello");
    EXPECT_EQ(port.read(5, 0), "hel");  // even a read that waits for everything
    EXPECT_EQ(port.read(5, 50), "lo");
    iface.set_faults({.refuse = dv::fail_read | dv::fail_write | dv::fail_queue});
    DWORD n = 0;
    uint8_t buffer[4];
    EXPECT_EQ(FT_Read(port.handle, buffer, 4, &n), FT_IO_ERROR);
    EXPECT_EQ(FT_Write(port.handle, buffer, 4, &n), FT_IO_ERROR);
    EXPECT_EQ(FT_GetQueueStatus(port.handle, &n), FT_IO_ERROR);
    iface.set_faults({});
    EXPECT_EQ(FT_GetQueueStatus(port.handle, &n), FT_OK);
}

TEST_F(VirtualBackend, UnplugFailsEveryCallAndWakesAWaitingReader) {
    auto peer = std::make_shared<Peer>();
    chip->interface(0).attach(peer);
    Open port(*chip, 0);
    ASSERT_EQ(FT_SetTimeouts(port.handle, 0, 0), FT_OK);  // wait for everything
    FT_STATUS status = FT_OK;
    std::promise<pid_t> reader_id;
    std::thread reader([&] {
        reader_id.set_value(korvan::test::current_thread_id());
        uint8_t buffer[8];
        DWORD got = 0;
        status = FT_Read(port.handle, buffer, 8, &got);
    });
    peer->send("abc");
    // Unplugged while the read waits for the rest: the unplug must wake it.
    EXPECT_TRUE(
        korvan::test::wait_until_blocked(reader_id.get_future().get(), std::chrono::seconds(10)))
        << "the reader never waited";
    chip->unplug();
    reader.join();
    EXPECT_EQ(status, FT_DEVICE_NOT_FOUND);
    EXPECT_FALSE(chip->plugged());
    DWORD n = 0;
    EXPECT_EQ(FT_GetQueueStatus(port.handle, &n), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_SetBaudRate(port.handle, 9600), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Write(port.handle, "x", 1, &n), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 0u);
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_OpenEx(reinterpret_cast<void*>(uintptr_t{0x101}), FT_OPEN_BY_LOCATION, &h),
              FT_DEVICE_NOT_FOUND);
    peer->send("late");  // a peer sending after the unplug is harmless
}

TEST_F(VirtualBackend, TimeModelChargesWireTimeAndLatency) {
    chip->set_time_model(true);
    auto peer = std::make_shared<Peer>(dv::line_8n1(115200));
    chip->interface(0).attach(peer);
    Open port(*chip, 0);
    port.line(dv::line_8n1(115200));

    // A small answer reaches the host only when the latency timer (16 ms) runs
    // out; the timer runs from the last packet the chip sent.
    UCHAR latency = 0;
    ASSERT_EQ(FT_GetLatencyTimer(port.handle, &latency), FT_OK);
    EXPECT_EQ(latency, 16);
    auto start = Clock::now();
    peer->send(std::string(510, 'f'));  // a full packet leaves as soon as it is full
    EXPECT_EQ(port.read(510, 1000).size(), 510u);
    peer->send("CLI>");
    EXPECT_EQ(port.waiting(), 0u);
    EXPECT_EQ(port.read(4, 1000), "CLI>");
    // 510 bytes at 115200 8N1 (44.3 ms), then the timer.
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(44270 + 16000));

    // Writing waits for the wire: 1000 bytes at 115200 8N1 take 86.8 ms.
    start = Clock::now();
    port.write(std::string(1000, 'x'));
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(86800));
    EXPECT_EQ(peer->got().size(), 1000u);

    // A full USB packet goes at once, without waiting for the timer.
    ASSERT_EQ(FT_SetLatencyTimer(port.handle, 255), FT_OK);
    port.line(dv::line_8n1(3000000));
    peer->send(std::string(510, 'p'));
    EXPECT_EQ(port.read(510, 200).size(), 510u);
}

// FTDI's knowledge base ("Synchronous Bit Bang Mode") and the FT2232H
// datasheet: the chip reads the pins before it sends out each byte, so the
// reads are one byte behind the output. Pins at 0xFF, send 0x55 0xAA, read
// 0xFF 0x55 - on both interfaces.
TEST_F(VirtualBackend, SyncBitbangReadsThePinsBeforeDrivingEachByte) {
    for (std::size_t index : {0u, 1u}) {
        SCOPED_TRACE(index);
        Open port(*chip, index);
        ASSERT_EQ(FT_SetBitMode(port.handle, 0xFF, FT_BITMODE_SYNC_BITBANG), FT_OK);
        port.write("\x55\xAA");
        EXPECT_EQ(port.read(2, 100), "\xFF\x55");
        // The next write's first read shows what the last one left.
        port.write("\x0F");
        EXPECT_EQ(port.read(1, 100), "\xAA");
    }

    // A pin peer's answer to a sample is read with the next one; the first
    // read after entering the mode shows what the peer drove before it saw any
    // sample, beside the outputs' levels then.
    struct Pins : dv::PinPeer {
        std::vector<uint8_t> seen;
        uint8_t inputs() const override { return 0xA0; }
        uint8_t on_sample(uint8_t outputs, uint8_t) override {
            seen.push_back(outputs);
            return static_cast<uint8_t>(outputs << 4);
        }
    };
    dv::ScopedChip fresh(dv::make_chip_layout(dv::ChipType::ft2232h, "Fresh", 0x200));
    auto pins = std::make_shared<Pins>();
    fresh->interface(1).attach_pins(pins);
    Open port(*fresh, 1);
    ASSERT_EQ(FT_SetBitMode(port.handle, 0x0F, FT_BITMODE_SYNC_BITBANG), FT_OK);
    port.write("\x01\x02\x03");
    EXPECT_EQ(port.read(3, 100), "\xAF\x11\x22");
    EXPECT_EQ(pins->seen, (std::vector<uint8_t>{0x01, 0x02, 0x03}));
}

// The bit-bang sample clock is the set baud rate times the chip's multiple,
// capped by what USB 2.0 high-speed bulk transfers carry (the samples and,
// in synchronous bit-bang, their echo); the pins see the samples that far
// apart.
TEST_F(VirtualBackend, BitbangSampleClockIsAMultipleOfTheBaudRateUpToTheUsbCeiling) {
    struct Pins : dv::PinPeer {
        uint8_t on_sample(uint8_t, uint8_t) override { return 0; }
        void on_samples(std::span<const uint8_t> bytes, uint8_t, uint8_t* inputs_after,
                        dv::SampleRun& run) override {
            std::fill(inputs_after, inputs_after + bytes.size(), uint8_t{0});
            run.at(1);
            const auto second = run.time();
            run.at(0);
            spacing = second - run.time();
        }
        std::chrono::nanoseconds spacing{0};
    };
    const struct {
        unsigned multiple;
        double rate;  // samples per second at 3 MBaud
        std::chrono::nanoseconds spacing;
    } cases[] = {
        {1, 3e6, std::chrono::nanoseconds(333)},
        {4, 12e6, std::chrono::nanoseconds(83)},
        {16, 13 * 512 * 8000 / 2.0, std::chrono::nanoseconds(38)},  // the USB ceiling
    };
    EXPECT_EQ(chip->bitbang_clock_multiple(), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.multiple);
        EXPECT_DOUBLE_EQ(dv::bitbang_sample_rate(3000000, c.multiple, true), c.rate);
        auto pins = std::make_shared<Pins>();
        chip->interface(1).attach_pins(pins);
        chip->set_time_model(true);
        chip->set_bitbang_clock_multiple(c.multiple);
        Open port(*chip, 1);
        ASSERT_EQ(FT_SetBitMode(port.handle, 0x0F, FT_BITMODE_SYNC_BITBANG), FT_OK);
        ASSERT_EQ(FT_SetBaudRate(port.handle, 3000000), FT_OK);
        port.write(std::string(510, '\x05'));
        EXPECT_EQ(port.read(510, 100).size(), 510u);
        EXPECT_EQ(pins->spacing, c.spacing);
    }
    // Without an echo to carry back, asynchronous bit-bang may go twice as fast.
    EXPECT_DOUBLE_EQ(dv::bitbang_sample_rate(3000000, 16, false), 48e6);
    EXPECT_DOUBLE_EQ(dv::bitbang_sample_rate(12000000, 16, false), 13 * 512 * 8000.0);
}

TEST_F(VirtualBackend, SyncBitbangFifosEchoAndStrayByte) {
    struct Pins : dv::PinPeer {
        uint8_t on_sample(uint8_t, uint8_t) override { return 0x10; }
    };
    chip->interface(1).attach_pins(std::make_shared<Pins>());
    chip->set_time_model(true);
    Open port(*chip, 1);
    ASSERT_EQ(FT_SetBitMode(port.handle, 0x0F, FT_BITMODE_SYNC_BITBANG), FT_OK);
    ASSERT_EQ(FT_SetBaudRate(port.handle, 3000000), FT_OK);

    // The echo of whole packets comes as the samples are clocked, without
    // waiting for the latency timer.
    ASSERT_EQ(FT_SetLatencyTimer(port.handle, 255), FT_OK);
    port.write(std::string(1020, '\x05'));
    // The first read shows the pins as the mode found them (all high: the
    // peer has not driven anything yet).
    EXPECT_EQ(port.read(1020, 100), '\xFF' + std::string(1019, '\x15'));

    // Unread echo fills the receive FIFO, then the transmit FIFO: a write
    // beyond both waits for the host to read (here until its timeout).
    ASSERT_EQ(FT_SetTimeouts(port.handle, 0, 50), FT_OK);
    const std::string fifo(4096, '\x01');
    DWORD written = 0;
    EXPECT_EQ(FT_Write(port.handle, fifo.data(), 4096, &written), FT_OK);
    EXPECT_EQ(FT_Write(port.handle, fifo.data(), 4096, &written), FT_OK);
    EXPECT_EQ(FT_Write(port.handle, fifo.data(), 1, &written), FT_IO_ERROR);
    EXPECT_EQ(written, 0u);
    // With a reader the same write goes through.
    ASSERT_EQ(FT_SetTimeouts(port.handle, 0, 0), FT_OK);
    const pid_t writer = korvan::test::current_thread_id();
    std::thread reader([&] {
        // Reads once the write waits for room.
        EXPECT_TRUE(korvan::test::wait_until_blocked(writer, std::chrono::seconds(10)));
        std::vector<uint8_t> buffer(8192);
        DWORD got = 0;
        EXPECT_EQ(FT_Read(port.handle, buffer.data(), 4096, &got), FT_OK);
    });
    EXPECT_EQ(FT_Write(port.handle, fifo.data(), 4096, &written), FT_OK);
    EXPECT_EQ(written, 4096u);
    reader.join();
    ASSERT_EQ(FT_Purge(port.handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);

    // A stray byte joins the stream once, after the given count.
    chip->interface(1).set_faults({.stray_after = 3});
    port.write(std::string(509, '\x05'));
    const std::string echo = port.read(510, 100);
    // (The first read shows what the last sample of the write before left.)
    EXPECT_EQ(echo, "\x11\x15\x15" + std::string(1, '\0') + std::string(506, '\x15'));
}

TEST_F(VirtualBackend, BitModesAndTheMpsseHook) {
    struct Engine : dv::MpsseEngine {
        std::vector<uint8_t> seen;
        int resets = 0;
        void reset() override { ++resets; }
        void consume(std::span<const uint8_t> commands, std::vector<uint8_t>& to_host,
                     dv::PinPeer* pins) override {
            seen.insert(seen.end(), commands.begin(), commands.end());
            to_host.push_back(pins ? pins->on_sample(0x01, 0x93) : 0xEE);
        }
    };
    struct Pins : dv::PinPeer {
        int samples = 0;
        uint8_t mode = 0xFF;
        void on_mode(uint8_t m, uint8_t) override { mode = m; }
        uint8_t on_sample(uint8_t, uint8_t) override {
            ++samples;
            return 0x04;
        }
    };
    auto engine = std::make_shared<Engine>();
    auto pins = std::make_shared<Pins>();
    chip->interface(1).attach_mpsse(engine);
    chip->interface(1).attach_pins(pins);
    Open port(*chip, 1);
    ASSERT_EQ(FT_SetBitMode(port.handle, 0xFF, FT_BITMODE_MPSSE), FT_OK);
    EXPECT_EQ(pins->mode, FT_BITMODE_MPSSE);
    EXPECT_EQ(engine->resets, 2);  // on attach and on entering MPSSE
    port.write(std::string("\x8B\x86\x00\x00", 4));
    EXPECT_EQ(engine->seen, (std::vector<uint8_t>{0x8B, 0x86, 0x00, 0x00}));
    EXPECT_EQ(port.read(1, 100), "\x04");

    // Asynchronous bit-bang drives the pins but returns no samples.
    ASSERT_EQ(FT_SetBitMode(port.handle, 0x0F, FT_BITMODE_ASYNC_BITBANG), FT_OK);
    const int before = pins->samples;
    port.write("abc");
    EXPECT_EQ(pins->samples, before + 3);
    EXPECT_EQ(port.waiting(), 0u);
    EXPECT_EQ(FT_SetBitMode(port.handle, 0x0F, 0x10), FT_INVALID_PARAMETER);

    // MPSSE exists only where the chip has it.
    dv::ScopedChip r(dv::make_chip_layout(dv::ChipType::ft232r, "R", 0x300));
    dv::ScopedChip quad(dv::make_chip_layout(dv::ChipType::ft4232h, "Q", 0x400));
    Open on_r(*r, 0);
    Open on_c(*quad, 2);
    Open on_b(*quad, 1);
    EXPECT_EQ(FT_SetBitMode(on_r.handle, 0xFF, FT_BITMODE_MPSSE), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetBitMode(on_c.handle, 0xFF, FT_BITMODE_MPSSE), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetBitMode(on_b.handle, 0xFF, FT_BITMODE_MPSSE), FT_OK);
}

TEST_F(VirtualBackend, BridgeForwardsToALoopbackEndpoint) {
    KORVAN_REQUIRE_NETNS();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port_number = ntohs(address.sin_port);

    auto bridge = std::make_shared<dv::TcpBridgePeer>(port_number);
    const int endpoint = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(endpoint, 0);
    chip->interface(0).attach(bridge);
    {
        Open port(*chip, 0);
        port.write("ping");
        char buffer[8] = {};
        std::size_t got = 0;
        while (got < 4) {
            const ssize_t n = ::recv(endpoint, buffer + got, sizeof buffer - got, 0);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(std::string(buffer, got), "ping");
        ASSERT_EQ(::send(endpoint, "pong", 4, 0), 4);
        EXPECT_EQ(port.read(4, 2000), "pong");
    }
    ::close(endpoint);
    chip->interface(0).attach(nullptr);
    bridge.reset();
    ::close(listener);
    EXPECT_THROW(dv::TcpBridgePeer(0), std::runtime_error);
}
