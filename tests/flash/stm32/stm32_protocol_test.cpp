// Protocol framing against a scripted port, and the device table's self-check.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "flash/stm32/stdostream_redirector.h"
#include "flash/stm32/stm32.h"

namespace {

// A port that hands out a scripted answer and records what was written.
struct ScriptedPort {
    // answer is read from pos onwards, so a test can append the replies for its next command while
    // a session is open. written holds the bytes of all writes in one row, without marking where
    // one call ended.
    std::vector<uint8_t> answer;
    std::size_t pos = 0;
    std::vector<uint8_t> written;
    bootloader_port port{};

    // The callbacks are plain function pointers and find their object through priv. A copied or
    // moved ScriptedPort would still point to the old one, so it has to stay where it was built.
    ScriptedPort() {
        port.name = "scripted";
        port.flags = PORT_BYTE | PORT_GVR_ETX | PORT_CMD_INIT | PORT_RETRY;
        port.read = [](bootloader_port* p, void* buf, size_t n) {
            auto* self = static_cast<ScriptedPort*>(p->priv);
            // A read is all or nothing: if fewer than n bytes are left it times out and takes none
            // of them. A script that is too short therefore shows up as a timeout.
            if (self->pos + n > self->answer.size())
                return PORT_ERR_TIMEDOUT;
            std::memcpy(buf, self->answer.data() + self->pos, n);
            self->pos += n;
            return PORT_ERR_OK;
        };
        port.write = [](bootloader_port* p, const void* buf, size_t n) {
            auto* self = static_cast<ScriptedPort*>(p->priv);
            const auto* b = static_cast<const uint8_t*>(buf);
            self->written.insert(self->written.end(), b, b + n);
            return PORT_ERR_OK;
        };
        port.priv = this;
    }
    void add(std::initializer_list<uint8_t> bytes) { answer.insert(answer.end(), bytes); }
};

// Answers of INIT, Get Version, Get (with the given codes) and Get ID.
void script_init(ScriptedPort& p, std::vector<uint8_t> codes, uint16_t pid,
                 bool stray_ack = false) {
    p.add({0x79});  // INIT
    // The stray ACK sits between the real one and the version, where a reader without a check
    // would take it for the version byte.
    if (stray_ack)
        p.add({0x79, 0x79, 0x31, 0x00, 0x00, 0x79});  // ACK, stray ACK, version, options, ACK
    else
        p.add({0x79, 0x31, 0x00, 0x00, 0x79});
    // The count byte is one less than the number of bytes that follow it. Version and codes
    // together are codes.size() + 1 bytes, so the count is codes.size(): 11 for the standard list.
    p.add({0x79, static_cast<uint8_t>(codes.size()), 0x31});
    p.answer.insert(p.answer.end(), codes.begin(), codes.end());
    p.add({0x79});
    // Again one less than the length, here two bytes of product id, high byte first: 0x410 goes
    // out as 04 10.
    p.add({0x79, 0x01, static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid), 0x79});
}

// Index 6 is the erase command; tests put another code there to select a different erase variant.
const std::vector<uint8_t> standard_codes = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31,
                                             0x44, 0x63, 0x73, 0x82, 0x92};

// Runs body with stderr captured. The inner block ends the capture before err is returned, so an
// unfinished last line is included.
std::string captured_stderr(const std::function<void()>& body) {
    std::string err;
    {
        stdostream_redirector capture(stderr, [&](const std::string& s) { err += s; });
        body();
    }
    return err;
}

}  // namespace

TEST(Stm32Protocol, InitReadsVersionCommandsAndDevice) {
    ScriptedPort p;
    script_init(p, standard_codes, 0x410);
    stm32_handle* stm = stm32_init(&p.port, true);
    ASSERT_NE(stm, nullptr);
    EXPECT_EQ(stm->version, 0x31);
    EXPECT_EQ(stm->bl_version, 0x31);
    EXPECT_EQ(stm->pid, 0x410);
    EXPECT_STREQ(stm->dev->name, "STM32F10xxx Medium-density");
    EXPECT_EQ(stm->cmd->er, 0x44);
    // The scripted list has no code for CRC, and such a slot holds STM32_CMD_ERR.
    EXPECT_EQ(stm->cmd->crc, STM32_CMD_ERR);
    // INIT is a single byte. Each command after it is followed by its complement: Get Version 01
    // FE, Get 00 FF and Get ID 02 FD.
    EXPECT_EQ(p.written, (std::vector<uint8_t>{0x7F, 0x01, 0xFE, 0x00, 0xFF, 0x02, 0xFD}));
    stm32_close(stm);
}

TEST(Stm32Protocol, GetKeepsTheHighestCodeOfASlotAndListsUnknownOnes) {
    ScriptedPort p;
    auto codes = standard_codes;
    // The higher erase code comes first and 0x44 later in the list, so a plain overwrite would end
    // with 0x44. The two codes after it belong to no slot and are named together in one message.
    codes[6] = 0x45;
    codes.push_back(0x44);
    codes.push_back(0xB0);
    codes.push_back(0xB1);
    script_init(p, codes, 0x410);
    stm32_handle* stm = nullptr;
    const auto err = captured_stderr([&] { stm = stm32_init(&p.port, true); });
    ASSERT_NE(stm, nullptr);
    EXPECT_EQ(stm->cmd->er, 0x45);
    EXPECT_EQ(err, "GET returns unknown commands (0xb0, 0xb1)\n");
    stm32_close(stm);
}

TEST(Stm32Protocol, StrayAckBeforeVersionIsSkipped) {
    ScriptedPort p;
    script_init(p, standard_codes, 0x410, true);
    stm32_handle* stm = stm32_init(&p.port, true);
    ASSERT_NE(stm, nullptr);
    // If the stray 0x79 were taken as data, version would be 0x79 and option1 would be 0x31.
    EXPECT_EQ(stm->version, 0x31);
    EXPECT_EQ(stm->option1, 0);
    stm32_close(stm);
}

TEST(Stm32Protocol, UnknownProductIdFailsWithItsNumber) {
    ScriptedPort p;
    script_init(p, standard_codes, 0x123);
    // Starts as a non-null dummy, so that the null seen below can only come from stm32_init.
    stm32_handle* stm = reinterpret_cast<stm32_handle*>(1);
    const auto err = captured_stderr([&] { stm = stm32_init(&p.port, true); });
    EXPECT_EQ(stm, nullptr);
    EXPECT_EQ(err, "Unknown/unsupported device (Device ID: 0x123)\n");
}

// A second INIT after a timeout: NACK (the first was taken as a command byte)
// and ACK (the first was lost) both open the session.
TEST(Stm32Protocol, InitRetryAfterTimeout) {
    for (uint8_t reply : {uint8_t{0x1F}, uint8_t{0x79}}) {
        ScriptedPort p;
        script_init(p, standard_codes, 0x410);
        // Only the answer to INIT changes; the rest of the script is the same for NACK and ACK.
        p.answer[0] = reply;
        // The first read times out: make it by leaving the first read empty.
        ScriptedPort wrapped;
        bool first = true;
        struct Ctx {
            ScriptedPort* inner;
            bool* first;
        } ctx{&p, &first};
        // The outer port hands its calls on to p and needs ctx for that, so priv no longer points
        // to the ScriptedPort that owns it. The inner calls pass p's own port, whose priv still
        // leads to p.
        wrapped.port.priv = &ctx;
        wrapped.port.read = [](bootloader_port* port, void* buf, size_t n) {
            auto* c = static_cast<Ctx*>(port->priv);
            if (*c->first) {
                *c->first = false;
                // The timeout takes nothing from the script, so the prepared reply answers the
                // second INIT.
                return PORT_ERR_TIMEDOUT;
            }
            return c->inner->port.read(&c->inner->port, buf, n);
        };
        wrapped.port.write = [](bootloader_port* port, const void* buf, size_t n) {
            auto* c = static_cast<Ctx*>(port->priv);
            return c->inner->port.write(&c->inner->port, buf, n);
        };
        stm32_handle* stm = stm32_init(&wrapped.port, true);
        ASSERT_NE(stm, nullptr) << int(reply);
        // Two INIT bytes in a row show that the retry was really sent.
        EXPECT_EQ(p.written[0], 0x7F);
        EXPECT_EQ(p.written[1], 0x7F);
        stm32_close(stm);
    }
}

namespace {

// An open session for tests of single commands. The INIT traffic is removed from written, so a
// test sees only the bytes of its own command, while the read position stays behind the INIT
// answers. Tests check stm before they use it.
struct OpenHandle {
    ScriptedPort p;
    stm32_handle* stm = nullptr;
    explicit OpenHandle(std::vector<uint8_t> codes = standard_codes, uint16_t pid = 0x410) {
        script_init(p, codes, pid);
        stm = stm32_init(&p.port, true);
        p.written.clear();
    }
    ~OpenHandle() { stm32_close(stm); }
};

}  // namespace

TEST(Stm32Protocol, WriteOfFiveBytesIsPaddedToEight) {
    OpenHandle h;
    ASSERT_NE(h.stm, nullptr);
    // Write Memory waits for an ACK three times: after the command, after the address and after
    // the data.
    h.p.add({0x79, 0x79, 0x79});
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(stm32_write_memory(h.stm, 0x08000000, data, 5), STM32_ERR_OK);
    // The length byte is the padded length less one, so 7 for 8 bytes. The checksum runs over that
    // byte, the data and the padding: 7 ^ 1 ^ 0xFF = 0xF9, since 1 to 5 XOR to 1.
    const uint8_t xor_all = 7 ^ 1 ^ 2 ^ 3 ^ 4 ^ 5 ^ 0xFF ^ 0xFF ^ 0xFF;
    EXPECT_EQ(h.p.written, (std::vector<uint8_t>{0x31, 0xCE, 0x08, 0x00, 0x00, 0x00, 0x08, 7, 1, 2,
                                                 3, 4, 5, 0xFF, 0xFF, 0xFF, xor_all}));
}

TEST(Stm32Protocol, WriteChecksArgumentsBeforeSending) {
    OpenHandle h;
    ASSERT_NE(h.stm, nullptr);
    // Larger than 257, so that even the refused length lies within the buffer.
    uint8_t data[260] = {};
    std::string err;
    err = captured_stderr([&] { EXPECT_EQ(stm32_write_memory(h.stm, 0x08000002, data, 4), 1); });
    EXPECT_EQ(err, "Error: WRITE address must be 4 byte aligned\n");
    // One write carries at most 256 bytes. A length of 0 is no error but sends nothing.
    EXPECT_EQ(stm32_write_memory(h.stm, 0x08000000, data, 257), 1);
    EXPECT_EQ(stm32_write_memory(h.stm, 0x08000000, data, 0), 0);
    EXPECT_TRUE(h.p.written.empty());
}

TEST(Stm32Protocol, ExtendedEraseOf600PagesTakesTwoCommands) {
    OpenHandle h;
    ASSERT_NE(h.stm, nullptr);
    // Each of the two commands takes two ACKs, one for the command and one for the page list.
    h.p.add({0x79, 0x79, 0x79, 0x79});
    ASSERT_EQ(stm32_erase_memory(h.stm, 0, 600), STM32_ERR_OK);
    const auto& w = h.p.written;
    // command, count 510 (511 pages), pages 0..510, checksum
    ASSERT_EQ(w.size(), 2 + 2 + 511 * 2 + 1 + 2 + 2 + 89 * 2 + 1u);
    EXPECT_EQ(w[0], 0x44);
    // Count and page numbers are two bytes each, high byte first, and the count is one less than
    // the number of pages.
    EXPECT_EQ((w[2] << 8) | w[3], 510);
    EXPECT_EQ((w[4 + 510 * 2] << 8) | w[5 + 510 * 2], 510);
    uint8_t cs = 0;
    // The checksum covers count and pages but not the command and its complement, so it starts at
    // index 2.
    for (std::size_t i = 2; i < 2 + 2 + 511 * 2; ++i)
        cs ^= w[i];
    EXPECT_EQ(w[2 + 2 + 511 * 2], cs);
    const std::size_t second = 2 + 2 + 511 * 2 + 1;
    EXPECT_EQ(w[second], 0x44);
    EXPECT_EQ((w[second + 2] << 8) | w[second + 3], 88);
    // The second command goes on where the first stopped: 89 pages, sent as 88, from page 511.
    EXPECT_EQ((w[second + 4] << 8) | w[second + 5], 511);
}

TEST(Stm32Protocol, StandardEraseCannotNamePagesPast255) {
    auto codes = standard_codes;
    // This erase variant sends page numbers as single bytes.
    codes[6] = 0x43;
    OpenHandle h(codes);
    ASSERT_NE(h.stm, nullptr);
    // Pages 250 to 259 would go past 255. The whole request is refused before anything is sent,
    // not cut at 255.
    std::string err = captured_stderr([&] { EXPECT_EQ(stm32_erase_memory(h.stm, 250, 10), 1); });
    EXPECT_NE(err.find("cannot be named"), std::string::npos);
    EXPECT_TRUE(h.p.written.empty());

    h.p.add({0x79, 0x79});
    ASSERT_EQ(stm32_erase_memory(h.stm, 2, 3), STM32_ERR_OK);
    // Three pages are sent as count 2, then 2, 3, 4 and the XOR of these four bytes, which is 7.
    EXPECT_EQ(h.p.written, (std::vector<uint8_t>{0x43, 0xBC, 2, 2, 3, 4, 2 ^ 2 ^ 3 ^ 4}));
}

TEST(Stm32Protocol, MissingCommandsGiveThree) {
    // These three codes are enough to open a session, so what fails below is the commands and not
    // stm32_init.
    OpenHandle h({0x00, 0x01, 0x02});
    ASSERT_NE(h.stm, nullptr);
    uint8_t buf[4] = {};
    uint32_t crc = 0;
    std::string err = captured_stderr([&] {
        EXPECT_EQ(stm32_read_memory(h.stm, 0x08000000, buf, 4), STM32_ERR_NO_CMD);
        EXPECT_EQ(stm32_write_memory(h.stm, 0x08000000, buf, 4), STM32_ERR_NO_CMD);
        EXPECT_EQ(stm32_erase_memory(h.stm, 0, 1), STM32_ERR_NO_CMD);
        EXPECT_EQ(stm32_go(h.stm, 0x08000000), STM32_ERR_NO_CMD);
        EXPECT_EQ(stm32_crc_memory(h.stm, 0x08000000, 4, &crc), STM32_ERR_NO_CMD);
        EXPECT_EQ(stm32_readprot_memory(h.stm), STM32_ERR_NO_CMD);
    });
    EXPECT_EQ(err,
              "Error: READ command not implemented in bootloader.\n"
              "Error: WRITE command not implemented in bootloader.\n"
              "Error: ERASE command not implemented in bootloader.\n"
              "Error: GO command not implemented in bootloader.\n"
              "Error: CRC command not implemented in bootloader.\n"
              "Error: READOUT PROTECT command not implemented in bootloader.\n");
    // A missing command is noticed before any byte goes out, so the chip is not left in the middle
    // of one.
    EXPECT_TRUE(h.p.written.empty());
}

// BUSY bytes are skipped, but a chip that only ever says BUSY is given up on.
TEST(Stm32Protocol, AcknowledgementReading) {
    ScriptedPort p;
    // The first call skips both BUSY bytes and takes the ACK, the second gets the NACK and the
    // third a byte that is neither. The fourth finds the script empty and times out.
    p.add({0x76, 0x76, 0x79, 0x1F, 0x42});
    EXPECT_EQ(stm32_get_ack(&p.port), STM32_ERR_OK);
    EXPECT_EQ(stm32_get_ack(&p.port), STM32_ERR_NACK);
    std::string err = captured_stderr([&] { EXPECT_EQ(stm32_get_ack(&p.port), 1); });
    EXPECT_EQ(err, "Got byte 0x42 instead of ACK\n");
    err = captured_stderr([&] { EXPECT_EQ(stm32_get_ack(&p.port), 1); });
    EXPECT_EQ(err, "Failed to read ACK byte\n");

    ScriptedPort busy;
    busy.port.read = [](bootloader_port*, void* buf, size_t) {
        *static_cast<uint8_t*>(buf) = 0x76;
        // This port never runs dry, so only the time limit passed to stm32_get_ack_timeout can end
        // the wait.
        return PORT_ERR_OK;
    };
    err = captured_stderr([&] { EXPECT_EQ(stm32_get_ack_timeout(&busy.port, 1), 1); });
    EXPECT_EQ(err, "Failed to read ACK byte\n");
}

TEST(Stm32Protocol, RawCodeBlockCarriesStackAndEntry) {
    OpenHandle h;
    ASSERT_NE(h.stm, nullptr);
    h.p.add({0x79, 0x79, 0x79, 0x79, 0x79, 0x79});
    ASSERT_EQ(stm32_reset_device(h.stm), STM32_ERR_OK);
    const auto& w = h.p.written;
    // Write Memory to the F1's RAM start 0x20000200, 24 bytes (8 + 16 of code).
    ASSERT_GE(w.size(), 8 + 26u);
    EXPECT_EQ(std::vector<uint8_t>(w.begin() + 2, w.begin() + 6),
              (std::vector<uint8_t>{0x20, 0x00, 0x02, 0x00}));
    // The length byte is one less than the 24 bytes sent.
    EXPECT_EQ(w[7], 23);
    // Two little-endian words: the stack pointer 0x20002000 and the entry 0x20000209. The entry is
    // the RAM start plus these 8 bytes, with bit 0 set for Thumb code.
    EXPECT_EQ(std::vector<uint8_t>(w.begin() + 8, w.begin() + 16),
              (std::vector<uint8_t>{0x00, 0x20, 0x00, 0x20, 0x09, 0x02, 0x00, 0x20}));
    EXPECT_EQ(std::vector<uint8_t>(w.begin() + 16, w.begin() + 32),
              std::vector<uint8_t>(stm_reset_code, stm_reset_code + 16));
    // Command, address with checksum, length and data take 2 + 5 + 1 + 24 bytes, so index 32 is
    // the data checksum and the next command begins at 33.
    EXPECT_EQ(w[33], 0x21);  // then Go
}

TEST(Stm32Protocol, SoftwareCrc) {
    const uint8_t zeros[4] = {};
    EXPECT_EQ(stm32_sw_crc(0xFFFFFFFF, zeros, 4), 0xC704DD7Bu);
    const uint8_t word[4] = {0x78, 0x56, 0x34, 0x12};  // 0x12345678 as the chip stores it
    EXPECT_EQ(stm32_sw_crc(0xFFFFFFFF, word, 4), 0xDF8A8A2Bu);
    // A length that is not a multiple of 4 gives 0 and a message, since the CRC works on whole
    // words.
    std::string err = captured_stderr([&] { EXPECT_EQ(stm32_sw_crc(0xFFFFFFFF, zeros, 3), 0u); });
    EXPECT_EQ(err, "Buffer length must be multiple of 4 bytes\n");
}

TEST(Stm32DeviceTable, SelfCheck) {
    std::size_t count = 0;
    std::set<uint16_t> ids;
    // A row with id 0 ends the table.
    for (const stm32_device* d = devices; d->id != 0; ++d, ++count) {
        SCOPED_TRACE(d->name);
        EXPECT_TRUE(ids.insert(d->id).second) << "duplicate id";
        EXPECT_NE(d->name, nullptr);
        // Equal bounds are allowed for RAM and option bytes: 0x457 has 0x20000800 for both RAM
        // bounds, and 0x450 has 0 for both option bounds. Flash and system memory must not be
        // empty.
        EXPECT_LE(d->ram_start, d->ram_end);
        EXPECT_LT(d->fl_start, d->fl_end);
        EXPECT_LE(d->opt_start, d->opt_end);
        EXPECT_LT(d->mem_start, d->mem_end);
        EXPECT_GE(d->fl_pps, 1);
        ASSERT_NE(d->fl_ps, nullptr);
        std::size_t sizes = 0;
        while (d->fl_ps[sizes] != 0 && sizes < 20)
            ++sizes;
        EXPECT_GE(sizes, 1u);
        EXPECT_LT(sizes, 20u) << "page list not terminated";
        // The flash is made of whole pages.
        const uint32_t pages = stm32_addr_to_page_ceil(d, d->fl_end);
        // If the end of flash lay inside a page, rounding up and converting back would give a
        // higher address.
        EXPECT_EQ(stm32_page_to_addr(d, pages), d->fl_end);
    }
    EXPECT_EQ(count, 57u);
    EXPECT_EQ(devices[0].id, 0x440);
    // The first and last ids pin the ends of the table; index 57 is the closing row. Adding a
    // device means changing the count and these indices.
    EXPECT_EQ(devices[56].id, 0x9b0);
    EXPECT_EQ(devices[57].name, nullptr);
}

namespace {

// Gives null for an id that is not in the table, so the row tests check the result before reading
// it.
const stm32_device* find_device(uint16_t id) {
    for (const stm32_device* d = devices; d->id; ++d) {
        if (d->id == id)
            return d;
    }
    return nullptr;
}

}  // namespace

TEST(Stm32DeviceTable, RowsThatAreFixed) {
    struct Row {
        uint16_t id;
        uint32_t ram_start, ram_end, fl_end;
        uint16_t pps;
        uint32_t first_page, opt_start, opt_end, mem_start, mem_end, flags;
    };
    const Row rows[] = {
        {0x440, 0x20000800, 0x20002000, 0x08010000, 4, 1024, 0x1FFFF800, 0x1FFFF80F, 0x1FFFEC00,
         0x1FFFF800, 0},
        {0x442, 0x20001800, 0x20008000, 0x08040000, 2, 2048, 0x1FFFF800, 0x1FFFF80F, 0x1FFFD800,
         0x1FFFF800, 2},
        {0x411, 0x20002000, 0x20020000, 0x08100000, 1, 16384, 0x1FFFC000, 0x1FFFC00F, 0x1FFF0000,
         0x1FFF7800, 0},
        {0x419, 0x20003000, 0x20030000, 0x08200000, 1, 16384, 0x1FFEC000, 0x1FFFC00F, 0x1FFF0000,
         0x1FFF7800, 0},
        {0x449, 0x20004000, 0x20050000, 0x08100000, 1, 32768, 0x1FFF0000, 0x1FFF001F, 0x1FF00000,
         0x1FF0EDC0, 0},
        {0x450, 0x20004100, 0x20020000, 0x08200000, 1, 131072, 0, 0, 0x1FF00000, 0x1FF1E800, 0},
        {0x457, 0x20000800, 0x20000800, 0x08004000, 32, 128, 0x1FF80000, 0x1FF8001F, 0x1FF00000,
         0x1FF01000, 1},
        {0x416, 0x20000800, 0x20004000, 0x08020000, 16, 256, 0x1FF80000, 0x1FF8001F, 0x1FF00000,
         0x1FF01000, 1},
        {0x462, 0x20003100, 0x20020000, 0x08080000, 1, 2048, 0x1FFF7800, 0x1FFF780F, 0x1FFF0000,
         0x1FFF7000, 4},
        {0x9b0, 0x20000200, 0x20004000, 0x08040000, 4, 2048, 0x08040800, 0x0804080F, 0x08040000,
         0x08040800, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        const stm32_device* d = find_device(r.id);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->ram_start, r.ram_start);
        EXPECT_EQ(d->ram_end, r.ram_end);
        EXPECT_EQ(d->fl_start, 0x08000000u);
        // fl_end is exclusive: 0x08010000 means 64 KiB of flash from 0x08000000.
        EXPECT_EQ(d->fl_end, r.fl_end);
        EXPECT_EQ(d->fl_pps, r.pps);
        EXPECT_EQ(d->fl_ps[0], r.first_page);
        EXPECT_EQ(d->opt_start, r.opt_start);
        EXPECT_EQ(d->opt_end, r.opt_end);
        EXPECT_EQ(d->mem_start, r.mem_start);
        EXPECT_EQ(d->mem_end, r.mem_end);
        EXPECT_EQ(d->flags, r.flags);
    }
    for (uint16_t id : {0x457, 0x425, 0x417, 0x447, 0x416, 0x429, 0x427, 0x436, 0x437})
        EXPECT_EQ(find_device(id)->flags, 1u) << id;
}

TEST(Stm32PageArithmetic, FloorAndCeil) {
    // Pages 0 to 3 fill the first 64 KiB, page 4 reaches to 0x08020000, and seven pages of 128K, 5
    // to 11, complete 1 MiB.
    const stm32_device* f4 = find_device(0x413);  // 16K x4, 64K, 128K...
    ASSERT_NE(f4, nullptr);
    struct Case {
        uint32_t addr, floor, ceil;
    };
    // Inside a page, floor gives that page and ceil the next: 0x08010004 gives 4 and 5. The
    // exclusive end 0x08100000 lies in no page, so floor is 0, but ceil gives 12, the page count.
    // Addresses below or beyond the flash give 0 for both.
    const Case cases[] = {
        {0x07FFFFFC, 0, 0},  {0x08000000, 0, 0}, {0x08000001, 0, 1}, {0x08004000, 1, 1},
        {0x08010000, 4, 4},  {0x08010004, 4, 5}, {0x08020000, 5, 5}, {0x080FFFFF, 11, 12},
        {0x08100000, 0, 12}, {0x08100004, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(stm32_addr_to_page_floor(f4, c.addr), c.floor);
        EXPECT_EQ(stm32_addr_to_page_ceil(f4, c.addr), c.ceil);
    }
}
