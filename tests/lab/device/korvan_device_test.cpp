// The lab's Korvan device, driven through the virtual D2XX calls.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "d2xx/d2xx.h"
#include "lab/device/korvan_device.h"

namespace dv = d2xx_virtual;
using korvan::lab::CliOptions;
using korvan::lab::CliVariant;
using korvan::lab::KorvanDevice;
using korvan::lab::KorvanDeviceOptions;

namespace {

// Owns one open handle for the length of a scope. Declare it after the device, so that it closes
// before the device is destroyed.
struct Port {
    FT_HANDLE handle = nullptr;
    Port(const KorvanDevice& device, char letter) {
        const auto& layout = const_cast<KorvanDevice&>(device).chip().layout();
        // 'A' gives index 0 and 'B' index 1; at() throws for a letter beyond the layout's
        // interfaces.
        const uintptr_t location =
            layout.interfaces.at(static_cast<std::size_t>(letter - 'A')).location_id;
        // A constructor cannot use ASSERT, which returns from the function, so a failed open is
        // recorded and the test runs on.
        EXPECT_EQ(FT_OpenEx(reinterpret_cast<void*>(location), FT_OPEN_BY_LOCATION, &handle),
                  FT_OK);
    }
    ~Port() { FT_Close(handle); }
    void line(const dv::LineSettings& s) {
        EXPECT_EQ(FT_SetBaudRate(handle, s.baud), FT_OK);
        EXPECT_EQ(FT_SetDataCharacteristics(handle, s.data_bits, s.stop_bits, s.parity), FT_OK);
    }
    void write(const std::string& s) {
        DWORD n = 0;
        EXPECT_EQ(FT_Write(handle, s.data(), static_cast<DWORD>(s.size()), &n), FT_OK);
    }
    // Reads until `end` closes the text or `ms` pass.
    std::string read_until(const std::string& end, DWORD ms = 1000) {
        std::string text;
        EXPECT_EQ(FT_SetTimeouts(handle, 10, 0), FT_OK);
        // Each pass counts as its 10 ms read timeout, not as measured time: the default of 1000
        // allows at most 100 reads. When they run out, the text so far is returned and the
        // caller's comparison shows what was missing.
        for (DWORD waited = 0; waited < ms; waited += 10) {
            char buffer[256];
            DWORD got = 0;
            EXPECT_EQ(FT_Read(handle, buffer, sizeof buffer, &got), FT_OK);
            text.append(buffer, got);
            // Only the tail is compared, so bytes arriving behind `end` in the same read prevent a
            // match. The size check comes first because the unsigned subtraction would wrap on a
            // shorter text.
            if (text.size() >= end.size() &&
                text.compare(text.size() - end.size(), end.size(), end) == 0)
                break;
        }
        return text;
    }
};

// A stand-in for a second UART user of interface A (such as a bootloader).
class Recorder : public dv::BytePeer {
public:
    explicit Recorder(dv::LineSettings wire) : m_wire(wire) {}
    std::optional<dv::LineSettings> wire_settings() const override { return m_wire; }
    void on_attach(std::shared_ptr<dv::HostLink> link) override { m_link = link; }
    // Needs on_attach to have run, since the answer goes through m_link. It sends one 0x79 per
    // call, however many bytes the call brings.
    void on_bytes(std::span<const uint8_t> bytes) override {
        std::lock_guard lock(m_mutex);
        m_got.append(bytes.begin(), bytes.end());
        m_link->send(std::vector<uint8_t>{0x79});
    }
    std::string got() {
        std::lock_guard lock(m_mutex);
        return m_got;
    }

private:
    dv::LineSettings m_wire;
    std::shared_ptr<dv::HostLink> m_link;
    std::mutex m_mutex;
    std::string m_got;
};

}  // namespace

TEST(LabDevice, PlugsAnFt2232hWithTwoNamedInterfaces) {
    // Kept outside the inner scope so the names can be checked after the device is gone.
    std::vector<std::string> descriptions;
    {
        KorvanDevice device;
        DWORD count = 0;
        ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
        // Must be fatal: count is passed on as the capacity of nodes, which holds exactly two.
        ASSERT_EQ(count, 2u);
        FT_DEVICE_LIST_INFO_NODE nodes[2];
        ASSERT_EQ(FT_GetDeviceInfoList(nodes, &count), FT_OK);
        for (const auto& node : nodes) {
            descriptions.emplace_back(node.Description);
            EXPECT_EQ(node.ID, 0x04036010u);
            EXPECT_EQ(node.Type, static_cast<DWORD>(FT_DEVICE_2232H));
        }
        EXPECT_EQ(device.location_key('A'), "loc:00002101");
        EXPECT_EQ(device.location_key('B'), "loc:00002102");
    }
    EXPECT_EQ(descriptions, (std::vector<std::string>{"Korvan Device A", "Korvan Device B"}));
    // Starts at 1 so that the 0 expected below must come from the call.
    DWORD count = 1;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 0u);  // unplugged with the object
}

TEST(LabDevice, CommandLineAnswersAndLineEnds) {
    KorvanDeviceOptions options;
    options.cli.id_record = {{"model", "m1"}};
    KorvanDevice device(options);
    Port port(device, 'A');
    port.line(dv::line_8n1());
    // Every common line end is one line end.
    port.write("\n\r");
    EXPECT_EQ(port.read_until("CLI>"), "\r\nCLI>");
    port.write("id\n\r");
    EXPECT_EQ(port.read_until("CLI>"), "{\"id\":{\"model\":\"m1\"}}\r\nCLI>");
    port.write("  id \r\n");
    EXPECT_EQ(port.read_until("CLI>"), "{\"id\":{\"model\":\"m1\"}}\r\nCLI>");
    port.write("\n\n");
    // Two equal characters are two line ends, unlike \n\r or \r\n. Waiting for a single prompt
    // could stop between the two answers.
    EXPECT_EQ(port.read_until("CLI>\r\nCLI>"), "\r\nCLI>\r\nCLI>");
    port.write("ver\r");
    EXPECT_EQ(port.read_until("CLI>"), "unknown command: ver\r\nCLI>");
    // Commands are logged untrimmed, though "  id " was answered like "id". Each mixed pair left
    // one entry and \n\n left two empty ones.
    EXPECT_EQ(device.cli().commands(),
              (std::vector<std::string>{"", "id", "  id ", "", "", "ver"}));
}

TEST(LabDevice, EchoingVariantRepeatsTheCommandFirst) {
    KorvanDeviceOptions options;
    options.cli.variant = CliVariant::echo;
    options.cli.id_record = {{"model", "m1"}};
    KorvanDevice device(options);
    Port port(device, 'A');
    port.line(dv::line_8n1());
    port.write("id\n\r");
    EXPECT_EQ(port.read_until("CLI>"), "id\r\n{\"id\":{\"model\":\"m1\"}}\r\nCLI>");
}

TEST(LabDevice, InterfaceACarriesASecondPeerByLineSettingsOrModemLines) {
    KorvanDevice device;
    auto at_8e1 = std::make_shared<Recorder>(dv::line_8e1());
    auto by_dtr = std::make_shared<Recorder>(dv::line_8n1(57600));
    // The conditions are tested against the current line state; parity 2 is even. The steps below
    // never make both true at once, so the test does not depend on which peer would win.
    device.add_uart_peer(at_8e1, [](const dv::LineState& s) { return s.settings.parity == 2; });
    device.add_uart_peer(by_dtr, [](const dv::LineState& s) { return s.dtr; });
    Port port(device, 'A');

    port.line(dv::line_8e1());
    EXPECT_EQ(device.uart().active(), at_8e1);
    port.write("\x7f");
    EXPECT_EQ(at_8e1->got(), "\x7f");
    EXPECT_EQ(port.read_until("\x79"), "\x79");
    EXPECT_TRUE(device.cli().commands().empty());

    // Leaving even parity releases the first peer before DTR selects the second, whose wire runs
    // at 57600.
    port.line(dv::line_8n1(57600));
    ASSERT_EQ(FT_SetDtr(port.handle), FT_OK);
    EXPECT_EQ(device.uart().active(), by_dtr);
    port.write("x");
    EXPECT_EQ(by_dtr->got(), "x");
    EXPECT_EQ(port.read_until("\x79"), "\x79");

    // Back to the command line.
    ASSERT_EQ(FT_ClrDtr(port.handle), FT_OK);
    port.line(dv::line_8n1());
    // With neither condition true, the command line is the active peer again.
    EXPECT_EQ(device.uart().active().get(), &device.cli());
    port.write("\r");
    EXPECT_EQ(port.read_until("CLI>"), "\r\nCLI>");
}

TEST(LabDevice, InterfaceBTakesAPinPeer) {
    struct Loopback : dv::PinPeer {
        uint8_t on_sample(uint8_t outputs, uint8_t) override {
            return static_cast<uint8_t>((outputs & 0x40) ? 0x10 : 0x00);  // MOSI back on MISO
        }
    };
    KorvanDevice device;
    device.set_pin_peer(std::make_shared<Loopback>());
    Port port(device, 'B');
    // Mask 0x4F makes bits 0-3 and 6 outputs, leaving bit 4 as the input that Loopback drives.
    ASSERT_EQ(FT_SetBitMode(port.handle, 0x4F, FT_BITMODE_SYNC_BITBANG), FT_OK);
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    port.write(std::string("\x40\x00\x00", 3));
    ASSERT_EQ(FT_SetTimeouts(port.handle, 100, 0), FT_OK);
    uint8_t samples[3] = {};
    DWORD got = 0;
    ASSERT_EQ(FT_Read(port.handle, samples, 3, &got), FT_OK);
    // samples[0] is left unchecked, as it shows the pins before the first byte. Then 0x40 out plus
    // 0x10 back reads as 0x50, and the following 0x00 reads as 0x00.
    ASSERT_EQ(got, 3u);
    // Each read shows the pins as the byte before left them.
    EXPECT_EQ(samples[1], 0x50);
    EXPECT_EQ(samples[2], 0x00);
}
