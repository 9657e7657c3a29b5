// The bootloader commands of AN3155 on top of a port.
#include "flash/stm32/stm32.h"
#include "flash/stm32/tool_streams.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A BUSY stream is accepted only this long when the caller gave no timeout of
// its own, so that a chip that never finishes cannot hold the tool forever.
constexpr unsigned BUSY_LIMIT_SECONDS = 5;

// The port is a table of function pointers, and each function gets the port itself as its first
// argument. Going through these two helpers keeps the commands independent of the kind of port.
port_err_t port_write(bootloader_port* port, const uint8_t* buf, size_t len) {
    return port->write(port, buf, len);
}

port_err_t port_read(bootloader_port* port, uint8_t* buf, size_t len) {
    return port->read(port, buf, len);
}

// Four bytes most significant first, then their XOR.
void make_frame(uint32_t value, uint8_t* frame) {
    frame[0] = static_cast<uint8_t>(value >> 24);
    frame[1] = static_cast<uint8_t>(value >> 16);
    frame[2] = static_cast<uint8_t>(value >> 8);
    frame[3] = static_cast<uint8_t>(value);
    // The XOR lets the chip detect a damaged word. For 0x08000004 the frame is 08 00 00 04 0C.
    frame[4] = frame[0] ^ frame[1] ^ frame[2] ^ frame[3];
}

// Sends the word without waiting for the answer; the caller has to read the ACK before it sends
// anything else.
stm32_err_t send_frame(const stm32_handle* stm, uint32_t value) {
    uint8_t frame[5];
    make_frame(value, frame);
    if (port_write(stm->port, frame, sizeof frame) != PORT_ERR_OK)
        return STM32_ERR_UNKNOWN;
    return STM32_ERR_OK;
}

// fl_ps lists page sizes and ends with 0, and the last size stands for all later pages. With sizes
// 16K, 64K, 128K, 0, index 1 gives 64K and index 7 gives 128K. An empty list gives 0, and the
// address walks at the end of this file need a nonzero size to advance.
uint32_t page_size(const stm32_device* dev, uint32_t index) {
    uint32_t last = 0;
    for (uint32_t i = 0; dev->fl_ps[i] != 0; ++i) {
        last = dev->fl_ps[i];
        if (i == index)
            return last;
    }
    return last;
}

// Reads one byte at a time until an ACK, a NACK, an error or the limit. BUSY means keep waiting. A
// read timeout is repeated only when retry_timeouts is set; otherwise the first one ends the wait.
// NACK has its own result so that callers can tell a refusal from a broken exchange.
stm32_err_t resync_ack(bootloader_port* port, unsigned seconds, bool retry_timeouts) {
    const auto start = Clock::now();
    // Zero seconds selects the BUSY limit, not an endless wait. The limit is checked between
    // reads, so the real wait can run over it by one port timeout.
    const auto limit = std::chrono::seconds(seconds ? seconds : BUSY_LIMIT_SECONDS);
    for (;;) {
        uint8_t byte = 0;
        const port_err_t p_err = port_read(port, &byte, 1);
        if (p_err == PORT_ERR_TIMEDOUT && retry_timeouts && Clock::now() - start < limit)
            continue;
        if (p_err != PORT_ERR_OK) {
            fprintf(stm32_err(), "Failed to read ACK byte\n");
            return STM32_ERR_UNKNOWN;
        }
        if (byte == STM32_ACK)
            return STM32_ERR_OK;
        if (byte == STM32_NACK)
            return STM32_ERR_NACK;
        if (byte != STM32_BUSY) {
            fprintf(stm32_err(), "Got byte 0x%02x instead of ACK\n", byte);
            return STM32_ERR_UNKNOWN;
        }
        // Only a BUSY byte gets here. The clock started before the first read and is not restarted
        // by BUSY, so a steady stream of them still ends.
        if (Clock::now() - start >= limit) {
            fprintf(stm32_err(), "Failed to read ACK byte\n");
            return STM32_ERR_UNKNOWN;
        }
    }
}

// The payload goes out in a single write, checksum included, and only then is the ACK awaited. A
// NACK is passed on as STM32_ERR_NACK.
stm32_err_t send_and_ack(const stm32_handle* stm, const uint8_t* buf, size_t len,
                         unsigned seconds) {
    if (port_write(stm->port, buf, len) != PORT_ERR_OK)
        return STM32_ERR_UNKNOWN;
    return stm32_get_ack_timeout(stm->port, seconds);
}

// Records a code from the Get answer in its slot; false for unknown codes.
bool store_command(stm32_commands* cmd, uint8_t code) {
    // Some commands come in variants that share a slot, and the highest code wins whatever order
    // the chip lists them in: 0x43 then 0x44, or 0x44 then 0x43, both leave 0x44 in er. The empty
    // marker is tested by itself, so the comparison does not depend on its value.
    auto keep_highest = [code](uint8_t& slot) {
        if (slot == STM32_CMD_ERR || code > slot)
            slot = code;
    };
    switch (code) {
        case 0x00:
            keep_highest(cmd->get);
            return true;
        case 0x01:
            keep_highest(cmd->gvr);
            return true;
        case 0x02:
            keep_highest(cmd->gid);
            return true;
        case 0x11:
            keep_highest(cmd->rm);
            return true;
        case 0x21:
            keep_highest(cmd->go);
            return true;
        case 0x31:
        case 0x32:
            keep_highest(cmd->wm);
            return true;
        case 0x43:
        // The code kept here also selects the frame layout later: the erase functions use one-byte
        // page numbers for 0x43 and two-byte ones for anything else.
        case 0x44:
        case 0x45:
            keep_highest(cmd->er);
            return true;
        case 0x63:
        case 0x64:
            keep_highest(cmd->wp);
            return true;
        case 0x73:
        case 0x74:
            keep_highest(cmd->uw);
            return true;
        case 0x82:
        case 0x83:
            keep_highest(cmd->rp);
            return true;
        case 0x92:
        case 0x93:
            keep_highest(cmd->ur);
            return true;
        case 0xA1:
            keep_highest(cmd->crc);
            return true;
        default:
            return false;
    }
}

// The INIT exchange that lets the bootloader measure the baud rate.
bool send_init_sequence(bootloader_port* port) {
    const uint8_t init = STM32_INIT;
    if (port_write(port, &init, 1) != PORT_ERR_OK) {
        fprintf(stm32_err(), "Failed to send init to device\n");
        return false;
    }
    uint8_t byte = 0;
    port_err_t p_err = port_read(port, &byte, 1);
    if (p_err == PORT_ERR_OK && byte == STM32_ACK)
        return true;
    // A NACK still proves that the chip is there and listening, so the session goes on after a
    // warning.
    if (p_err == PORT_ERR_OK && byte == STM32_NACK) {
        fprintf(stm32_err(), "Warning: the interface was not closed properly.\n");
        return true;
    }
    // Only silence is worth a second INIT. A port error or an unexpected byte fails at once.
    if (p_err != PORT_ERR_TIMEDOUT) {
        fprintf(stm32_err(), "Failed to init device.\n");
        return false;
    }
    // The first INIT may have been lost, or taken as the first byte of a command.
    if (port_write(port, &init, 1) != PORT_ERR_OK) {
        fprintf(stm32_err(), "Failed to resend init to device\n");
        return false;
    }
    // Both answers leave the chip waiting for a fresh command, which is what stm32_init needs
    // next.
    p_err = port_read(port, &byte, 1);
    // NACK: the first INIT was taken as a command byte. ACK: it never arrived.
    if (p_err == PORT_ERR_OK && (byte == STM32_NACK || byte == STM32_ACK))
        return true;
    if (p_err == PORT_ERR_TIMEDOUT) {
        fprintf(stm32_err(), "Failed to init device, timeout.\n");
        return false;
    }
    fprintf(stm32_err(), "Failed to init device after retry.\n");
    return false;
}

// Frees the half-built handle and yields the null that stm32_init returns, so each failure there
// is a single return statement.
stm32_handle* fail_init(stm32_handle* stm) {
    stm32_close(stm);
    return nullptr;
}

}  // namespace

uint32_t le_u32(uint32_t v) {
    // The chip is little-endian like every host this is built for.
    return v;
}

void printStatus(FILE* f, int status) {
    fprintf(f, status ? "Error!\n" : "OK\n");
}

stm32_err_t stm32_get_ack_timeout(bootloader_port* port, unsigned seconds) {
    // Timeouts are repeated only if the caller gave a time and the port asks for it with
    // PORT_RETRY. With 0 seconds one port timeout is final.
    const bool retry = seconds != 0 && (port->flags & PORT_RETRY);
    return resync_ack(port, seconds, retry);
}

stm32_err_t stm32_get_ack(bootloader_port* port) {
    return stm32_get_ack_timeout(port, 0);
}

// Sends the code followed by its complement, so 0x11 goes out as 11 EE, then waits for the ACK. A
// NACK is reported in the text but returned as STM32_ERR_UNKNOWN, so callers cannot tell it from
// other failures by the result.
stm32_err_t stm32_send_command(const stm32_handle* stm, uint8_t cmd) {
    const uint8_t buf[2] = {cmd, static_cast<uint8_t>(cmd ^ 0xFF)};
    if (port_write(stm->port, buf, 2) != PORT_ERR_OK) {
        fprintf(stm32_err(), "Failed to send command\n");
        return STM32_ERR_UNKNOWN;
    }
    const stm32_err_t s_err = stm32_get_ack(stm->port);
    if (s_err == STM32_ERR_OK)
        return STM32_ERR_OK;
    if (s_err == STM32_ERR_NACK)
        fprintf(stm32_err(), "Got NACK from device on command 0x%02x\n", cmd);
    else
        fprintf(stm32_err(), "Unexpected reply from device on command 0x%02x\n", cmd);
    return STM32_ERR_UNKNOWN;
}

// Reads an answer that starts with its own length: the first byte is N and N + 1 bytes follow. The
// closing ACK is left for the caller to read. On a byte-oriented port len is not used and data
// needs room for N + 2 bytes, at most 257.
stm32_err_t stm32_guess_len_cmd(const stm32_handle* stm, uint8_t cmd, uint8_t* data, unsigned len) {
    bootloader_port* port = stm->port;
    if (stm32_send_command(stm, cmd) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    if (port->flags & PORT_BYTE) {
        if (port_read(port, data, 1) != PORT_ERR_OK)
            return STM32_ERR_UNKNOWN;
        // Reads N + 1 bytes, since the length byte holds one less than the number that follows. A
        // first byte of 1 means two more bytes.
        if (port_read(port, data + 1, data[0] + 1u) != PORT_ERR_OK)
            return STM32_ERR_UNKNOWN;
        return STM32_ERR_OK;
    }
    // Frame-oriented ports deliver the answer in one piece of the expected size.
    if (port_read(port, data, len) != PORT_ERR_OK)
        return STM32_ERR_UNKNOWN;
    // The N + 2 bytes that the answer claims have to fit in the len bytes read, or the caller
    // would go on to use bytes that never arrived.
    if (data[0] + 2u > len)
        return STM32_ERR_UNKNOWN;
    return STM32_ERR_OK;
}

// Builds a handle in a fixed order: INIT, version, command list, chip ID, device table lookup. The
// version comes before the list because it selects the expected length of that answer. Returns
// null on any failure. The caller frees the handle with stm32_close; the port stays the caller's.
stm32_handle* stm32_init(bootloader_port* port, bool send_init) {
    // Zeroed memory makes cmd null, so fail_init can free the handle even when the next allocation
    // fails.
    auto* stm = static_cast<stm32_handle*>(calloc(1, sizeof(stm32_handle)));
    if (!stm)
        return nullptr;
    stm->port = port;
    stm->cmd = static_cast<stm32_commands*>(malloc(sizeof(stm32_commands)));
    if (!stm->cmd)
        return fail_init(stm);
    // Marks every slot as not offered. The commands test for this marker before sending, so a slot
    // the chip never names is refused here and not on the wire.
    memset(stm->cmd, STM32_CMD_ERR, sizeof(stm32_commands));

    if (send_init && (port->flags & PORT_CMD_INIT) && !send_init_sequence(port))
        return fail_init(stm);

    // Get Version
    uint8_t buf[257];
    // Ports with PORT_GVR_ETX send two option bytes after the version; the others send the version
    // alone and the options stay 0.
    const unsigned gvr_len = (port->flags & PORT_GVR_ETX) ? 3 : 1;
    // The code is written out because the command table is still empty at this point.
    if (stm32_send_command(stm, 0x01) != STM32_ERR_OK)
        return fail_init(stm);
    if (port_read(port, buf, gvr_len) != PORT_ERR_OK)
        return fail_init(stm);
    // Example: ACK 31 00 becomes 31 00, and the missing third byte is read behind it. Without the
    // shift the ACK would be stored as the version and the last byte would be left in the line, to
    // be taken for the closing ACK.
    if ((port->flags & PORT_GVR_ETX) && buf[0] == STM32_ACK && buf[1] == 0x31) {
        // A stray ACK came first: shift and read the missing byte.
        buf[0] = buf[1];
        buf[1] = buf[2];
        if (port_read(port, buf + 2, 1) != PORT_ERR_OK)
            return fail_init(stm);
    }
    stm->version = buf[0];
    stm->option1 = (port->flags & PORT_GVR_ETX) ? buf[1] : 0;
    stm->option2 = (port->flags & PORT_GVR_ETX) ? buf[2] : 0;
    if (stm32_get_ack(port) != STM32_ERR_OK)
        return fail_init(stm);

    // Get
    unsigned len = 17;
    // Looks up the answer length for this version; an entry of length 0 ends the table. If no
    // entry matches, the 17 set above stays. Only frame-oriented ports depend on the number.
    if (port->cmd_get_reply) {
        for (unsigned i = 0; port->cmd_get_reply[i].length; ++i) {
            if (port->cmd_get_reply[i].version == stm->version) {
                len = port->cmd_get_reply[i].length;
                break;
            }
        }
    }
    if (stm32_guess_len_cmd(stm, 0x00, buf, len) != STM32_ERR_OK)
        return fail_init(stm);
    // The length byte is one less than the bytes that follow, and the first of those is the
    // version, so it equals the number of command codes. With 11, the codes are in buf[2] to
    // buf[12].
    const unsigned count = buf[0];
    stm->bl_version = buf[1];
    bool unknown_seen = false;
    for (unsigned i = 2; i <= count + 1; ++i) {
        if (store_command(stm->cmd, buf[i]))
            continue;
        // The first unknown code opens the bracket and later ones add a comma, so they all land on
        // one line. Unknown codes do not stop the connection.
        fprintf(stm32_err(), unknown_seen ? ", 0x%2x" : "GET returns unknown commands (0x%2x",
                buf[i]);
        unknown_seen = true;
    }
    if (unknown_seen)
        fprintf(stm32_err(), ")\n");
    // The closing ACK has to be taken out of the line even though the list is complete, or the
    // next command would read it as its own.
    if (stm32_get_ack(port) != STM32_ERR_OK)
        return fail_init(stm);
    // Checked only after the whole list is stored, because the codes may come in any order. The
    // Get ID step below relies on gid being set.
    if (stm->cmd->get == STM32_CMD_ERR || stm->cmd->gvr == STM32_CMD_ERR ||
        stm->cmd->gid == STM32_CMD_ERR) {
        fprintf(stm32_err(),
                "Error: bootloader did not returned correct information from GET command\n");
        return fail_init(stm);
    }

    // Get ID
    if (stm32_guess_len_cmd(stm, stm->cmd->gid, buf, 1) != STM32_ERR_OK)
        return fail_init(stm);
    // Again one less than the number of bytes: a first byte of 1 means a two-byte ID. A single
    // byte cannot fill the 16-bit ID and is refused.
    const unsigned id_len = buf[0] + 1u;
    if (id_len < 2) {
        fprintf(stm32_err(), "Only %d bytes sent in the PID, unknown/unsupported device\n", id_len);
        return fail_init(stm);
    }
    // Most significant byte first: 04 10 gives 0x410.
    stm->pid = static_cast<uint16_t>((buf[1] << 8) | buf[2]);
    if (id_len > 2) {
        fprintf(stm32_err(), "This bootloader returns %d extra bytes in PID:", id_len);
        for (unsigned i = 2; i <= id_len; ++i)
            fprintf(stm32_err(), " %02x", buf[i]);
        fprintf(stm32_err(), "\n");
    }
    if (stm32_get_ack(port) != STM32_ERR_OK)
        return fail_init(stm);

    // The table ends at an entry with ID 0. On success dev is always set, so the erase and reset
    // functions use it without a null check.
    for (const stm32_device* dev = devices; dev->id != 0; ++dev) {
        if (dev->id == stm->pid) {
            stm->dev = dev;
            return stm;
        }
    }
    fprintf(stm32_err(), "Unknown/unsupported device (Device ID: 0x%03x)\n", stm->pid);
    return fail_init(stm);
}

// Frees the handle and its command table but leaves the port open. Null is accepted, and so is a
// handle whose table was never allocated.
void stm32_close(stm32_handle* stm) {
    if (!stm)
        return;
    free(stm->cmd);
    free(stm);
}

// Three acknowledged steps: command, address, length; the data follows the last ACK directly.
// Reads at most 256 bytes, and a length of 0 succeeds without any traffic.
stm32_err_t stm32_read_memory(const stm32_handle* stm, uint32_t address, uint8_t* data,
                              unsigned len) {
    if (len == 0)
        return STM32_ERR_OK;
    if (len > 256) {
        fprintf(stm32_err(), "Error: READ length limit at 256 bytes\n");
        return STM32_ERR_UNKNOWN;
    }
    if (stm->cmd->rm == STM32_CMD_ERR) {
        fprintf(stm32_err(), "Error: READ command not implemented in bootloader.\n");
        return STM32_ERR_NO_CMD;
    }
    if (stm32_send_command(stm, stm->cmd->rm) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    if (send_frame(stm, address) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    if (stm32_get_ack(stm->port) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    // The length has the same form as a command, a byte and its complement, so the same function
    // sends it. It is one less than the count, which lets 256 fit in a byte: 256 goes out as FF
    // 00. An error text from this step therefore names the length as the command.
    if (stm32_send_command(stm, static_cast<uint8_t>(len - 1)) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    if (port_read(stm->port, data, len) != PORT_ERR_OK)
        return STM32_ERR_UNKNOWN;
    return STM32_ERR_OK;
}

// Writes 1 to 256 bytes at a 4-byte aligned address. The chip takes whole words, so a shorter tail
// is padded with 0xFF, and up to three bytes behind the data are written too.
stm32_err_t stm32_write_memory(const stm32_handle* stm, uint32_t address, const uint8_t* data,
                               unsigned len) {
    if (len == 0)
        return STM32_ERR_OK;
    if (len > 256)
        return STM32_ERR_UNKNOWN;
    if (address & 3) {
        fprintf(stm32_err(), "Error: WRITE address must be 4 byte aligned\n");
        return STM32_ERR_UNKNOWN;
    }
    if (stm->cmd->wm == STM32_CMD_ERR) {
        fprintf(stm32_err(), "Error: WRITE command not implemented in bootloader.\n");
        return STM32_ERR_NO_CMD;
    }
    if (stm32_send_command(stm, stm->cmd->wm) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    if (send_frame(stm, address) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    if (stm32_get_ack(stm->port) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;

    // Rounds up to a multiple of 4. For 5 bytes aligned is 8: the count byte is 7, three 0xFF
    // bytes follow the data, and 10 bytes go out with the checksum. For 256 the frame fills all
    // 258 bytes of buf.
    const unsigned aligned = (len + 3) & ~3u;
    uint8_t buf[256 + 2];
    buf[0] = static_cast<uint8_t>(aligned - 1);
    memcpy(buf + 1, data, len);
    memset(buf + 1 + len, 0xFF, aligned - len);
    uint8_t cs = 0;
    // The bound is inclusive because the count byte in buf[0] belongs to the sum along with the
    // aligned data bytes.
    for (unsigned i = 0; i <= aligned; ++i)
        cs ^= buf[i];
    buf[aligned + 1] = cs;
    // The ACK comes only after the chip has programmed the block, hence the longer timeout.
    if (send_and_ack(stm, buf, aligned + 2, STM32_BLKWRITE_TIMEOUT) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    return STM32_ERR_OK;
}

namespace {

// Shared by the three protection commands, which take no arguments. STM32_ERR_NO_CMD means nothing
// was sent; every later failure is STM32_ERR_UNKNOWN, and the refused text is printed only for a
// NACK on the second answer.
stm32_err_t protection_command(const stm32_handle* stm, uint8_t code, unsigned seconds,
                               const char* missing, const char* refused) {
    if (code == STM32_CMD_ERR) {
        fprintf(stm32_err(), "%s", missing);
        return STM32_ERR_NO_CMD;
    }
    if (stm32_send_command(stm, code) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    // The chip answers twice: send_command has taken the ACK for the code, and this one arrives
    // when the work is done, so it gets the long timeout.
    const stm32_err_t s_err = stm32_get_ack_timeout(stm->port, seconds);
    if (s_err == STM32_ERR_NACK)
        fprintf(stm32_err(), "%s", refused);
    return s_err == STM32_ERR_OK ? STM32_ERR_OK : STM32_ERR_UNKNOWN;
}

}  // namespace

stm32_err_t stm32_wunprot_memory(const stm32_handle* stm) {
    return protection_command(stm, stm->cmd->uw, STM32_WUNPROT_TIMEOUT,
                              "Error: WRITE UNPROTECT command not implemented in bootloader.\n",
                              "Error: Failed to WRITE UNPROTECT\n");
}

stm32_err_t stm32_readprot_memory(const stm32_handle* stm) {
    return protection_command(stm, stm->cmd->rp, STM32_RPROT_TIMEOUT,
                              "Error: READOUT PROTECT command not implemented in bootloader.\n",
                              "Error: Failed to READOUT PROTECT\n");
}

stm32_err_t stm32_runprot_memory(const stm32_handle* stm) {
    return protection_command(stm, stm->cmd->ur, STM32_RUNPROT_TIMEOUT,
                              "Error: READOUT UNPROTECT command not implemented in bootloader.\n",
                              "Error: Failed to READOUT UNPROTECT\n");
}

namespace {

// The special page count that means the whole chip depends on the erase variant, so the frame is
// chosen by the code stored in er. The caller has checked that er is set.
stm32_err_t mass_erase(const stm32_handle* stm) {
    if (stm32_send_command(stm, stm->cmd->er) != STM32_ERR_OK) {
        fprintf(stm32_err(), "Can't initiate chip mass erase!\n");
        return STM32_ERR_UNKNOWN;
    }
    if (stm->cmd->er == 0x43) {
        // 0xFF in place of the page count asks for a full erase, and 0x00 is its complement.
        const uint8_t buf[2] = {0xFF, 0x00};
        if (port_write(stm->port, buf, 2) != PORT_ERR_OK) {
            fprintf(stm32_err(), "Failed to send command\n");
            return STM32_ERR_UNKNOWN;
        }
        const stm32_err_t s_err = stm32_get_ack_timeout(stm->port, STM32_MASSERASE_TIMEOUT);
        if (s_err == STM32_ERR_OK)
            return STM32_ERR_OK;
        if (s_err == STM32_ERR_NACK)
            fprintf(stm32_err(), "Got NACK from device on command 0x%02x\n", 0xff);
        else
            fprintf(stm32_err(), "Unexpected reply from device on command 0x%02x\n", 0xff);
        return STM32_ERR_UNKNOWN;
    }
    // The two-byte form of the same request: 0xFFFF, then the XOR of both bytes, which is 0.
    const uint8_t buf[3] = {0xFF, 0xFF, 0x00};
    if (port_write(stm->port, buf, 3) != PORT_ERR_OK) {
        fprintf(stm32_err(), "Mass erase error.\n");
        return STM32_ERR_UNKNOWN;
    }
    if (stm32_get_ack_timeout(stm->port, STM32_MASSERASE_TIMEOUT) != STM32_ERR_OK) {
        fprintf(stm32_err(),
                "Mass erase failed. Try specifying the number of pages to be erased.\n");
        return STM32_ERR_UNKNOWN;
    }
    return STM32_ERR_OK;
}

// Erases n pages from first on in one command. n has to be at least 1, since the frame carries n -
// 1, and for the standard command every page number has to fit in a byte; stm32_erase_memory sees
// to both.
stm32_err_t page_erase_batch(const stm32_handle* stm, uint32_t first, uint32_t n) {
    if (stm32_send_command(stm, stm->cmd->er) != STM32_ERR_OK) {
        fprintf(stm32_err(), "Can't initiate chip page erase!\n");
        return STM32_ERR_UNKNOWN;
    }
    std::vector<uint8_t> buf;
    const bool standard = stm->cmd->er == 0x43;
    if (standard) {
        // Pages 4 and 5 give 01 04 05 and the checksum 00.
        buf.push_back(static_cast<uint8_t>(n - 1));
        for (uint32_t pg = first; pg < first + n; ++pg)
            buf.push_back(static_cast<uint8_t>(pg));
    } else {
        // Count and page numbers take two bytes each, high byte first: pages 4 and 5 give 00 01 00
        // 04 00 05, then the checksum 00.
        buf.push_back(static_cast<uint8_t>((n - 1) >> 8));
        buf.push_back(static_cast<uint8_t>(n - 1));
        for (uint32_t pg = first; pg < first + n; ++pg) {
            buf.push_back(static_cast<uint8_t>(pg >> 8));
            buf.push_back(static_cast<uint8_t>(pg));
        }
    }
    uint8_t cs = 0;
    for (uint8_t b : buf)
        cs ^= b;
    buf.push_back(cs);
    if (port_write(stm->port, buf.data(), buf.size()) != PORT_ERR_OK) {
        fprintf(stm32_err(), standard ? "Erase failed sending list of pages.\n"
                                      : "Extended erase failed sending list of pages.\n");
        return STM32_ERR_UNKNOWN;
    }
    // One ACK covers the whole batch, so the time allowed grows with the number of pages.
    if (stm32_get_ack_timeout(stm->port, STM32_PAGEERASE_TIMEOUT * n) != STM32_ERR_OK) {
        fprintf(stm32_err(), standard
                                 ? "Erase failed.\n"
                                 : "Extended erase failed. Check the maximum pages your device "
                                   "supports.\n");
        return STM32_ERR_UNKNOWN;
    }
    return STM32_ERR_OK;
}

}  // namespace

// Erases pages spage to spage + pages - 1 in batches, or the whole chip for STM32_MASS_ERASE.
// Batches go in ascending order and the first failure stops the run, with the earlier batches
// already erased.
stm32_err_t stm32_erase_memory(const stm32_handle* stm, uint32_t spage, uint32_t pages) {
    if (pages == 0 || spage > 0xFFFF || (pages != STM32_MASS_ERASE && spage + pages > 0xFFFF))
        return STM32_ERR_OK;
    if (stm->cmd->er == STM32_CMD_ERR) {
        fprintf(stm32_err(), "Error: ERASE command not implemented in bootloader.\n");
        return STM32_ERR_NO_CMD;
    }
    if (pages == STM32_MASS_ERASE) {
        if (!(stm->dev->flags & F_NO_ME))
            return mass_erase(stm);
        // This chip has no mass erase, so the marker is replaced by a real page count: fl_end is
        // exclusive, and rounding it up to a page gives the number of pages in flash.
        pages = stm32_addr_to_page_ceil(stm->dev, stm->dev->fl_end);
        if (pages == 0)
            return STM32_ERR_OK;
    }
    const bool standard = stm->cmd->er == 0x43;
    // The standard command names pages in one byte, so one batch holds at most
    // 255 of them and pages past 255 cannot be named at all.
    const uint32_t batch = standard ? 255 : 511;
    // Page numbers start at 0, so a sum of 256 still ends at page 255 and passes. Checked before
    // the first batch, so a refused range erases nothing.
    if (standard && spage + pages > 256) {
        fprintf(stm32_err(),
                "Erase failed: page %u cannot be named by the standard erase command.\n",
                spage + pages - 1);
        return STM32_ERR_UNKNOWN;
    }
    while (pages) {
        const uint32_t n = pages < batch ? pages : batch;
        if (page_erase_batch(stm, spage, n) != STM32_ERR_OK)
            return STM32_ERR_UNKNOWN;
        spage += n;
        pages -= n;
    }
    return STM32_ERR_OK;
}

// The address is acknowledged separately from the command. Success means that the chip accepted
// the address; nothing here sees what the started code does.
stm32_err_t stm32_go(const stm32_handle* stm, uint32_t address) {
    if (stm->cmd->go == STM32_CMD_ERR) {
        fprintf(stm32_err(), "Error: GO command not implemented in bootloader.\n");
        return STM32_ERR_NO_CMD;
    }
    if (stm32_send_command(stm, stm->cmd->go) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    if (send_frame(stm, address) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    return stm32_get_ack(stm->port) == STM32_ERR_OK ? STM32_ERR_OK : STM32_ERR_UNKNOWN;
}

// Puts a small image in RAM and starts it: a stack pointer, an entry address, then the code.
// stm32_go gets the start of the image, not the entry address, because the bootloader loads both
// words from there.
stm32_err_t stm32_run_raw_code(const stm32_handle* stm, uint32_t target_address,
                               const uint8_t* code, uint32_t code_size) {
    if (target_address & 3) {
        fprintf(stm32_err(), "Error: code address must be 4 byte aligned\n");
        return STM32_ERR_UNKNOWN;
    }
    std::vector<uint8_t> mem(code_size + 8);
    const uint32_t stack_le = le_u32(0x20002000);
    // The code begins 8 bytes into the image, behind the two words. For a target of 0x20000000 the
    // entry is 0x20000009.
    const uint32_t entry_le = le_u32(target_address + 8 + 1);  // Thumb bit set
    memcpy(mem.data(), &stack_le, 4);
    memcpy(mem.data() + 4, &entry_le, 4);
    memcpy(mem.data() + 8, code, code_size);

    uint32_t address = target_address;
    for (size_t done = 0; done < mem.size();) {
        // Blocks of 256 bytes keep every address aligned to 4, as the write demands; only the last
        // block may be shorter, and the write pads it.
        const unsigned w = static_cast<unsigned>(std::min<size_t>(mem.size() - done, 256));
        if (stm32_write_memory(stm, address, mem.data() + done, w) != STM32_ERR_OK)
            return STM32_ERR_UNKNOWN;
        address += w;
        done += w;
    }
    return stm32_go(stm, target_address);
}

// Resets by running a small program from the start of the device's RAM. F_OBLL is tested first and
// so wins when F_PEMPTY is set as well; devices with neither flag get the plain reset code.
stm32_err_t stm32_reset_device(const stm32_handle* stm) {
    const uint32_t target = stm->dev->ram_start;
    if (stm->dev->flags & F_OBLL)
        return stm32_run_raw_code(stm, target, stm_obl_launch_code, stm_obl_launch_code_length);
    if (stm->dev->flags & F_PEMPTY)
        return stm32_run_raw_code(stm, target, stm_pempty_launch_code,
                                  stm_pempty_launch_code_length);
    return stm32_run_raw_code(stm, target, stm_reset_code, stm_reset_code_length);
}

// Lets the chip compute the sum. Address and length go out as separate frames, each with its own
// ACK. *crc is written only on success.
stm32_err_t stm32_crc_memory(const stm32_handle* stm, uint32_t address, uint32_t length,
                             uint32_t* crc) {
    if ((address & 3) || (length & 3)) {
        fprintf(stm32_err(), "Start and end addresses must be 4 byte aligned\n");
        return STM32_ERR_UNKNOWN;
    }
    if (stm->cmd->crc == STM32_CMD_ERR) {
        fprintf(stm32_err(), "Error: CRC command not implemented in bootloader.\n");
        return STM32_ERR_NO_CMD;
    }
    if (stm32_send_command(stm, stm->cmd->crc) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    if (send_frame(stm, address) != STM32_ERR_OK || stm32_get_ack(stm->port) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    if (send_frame(stm, length) != STM32_ERR_OK || stm32_get_ack(stm->port) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    // The chip acknowledges again once it has computed the sum.
    if (stm32_get_ack(stm->port) != STM32_ERR_OK)
        return STM32_ERR_UNKNOWN;
    uint8_t buf[5];
    if (port_read(stm->port, buf, 5) != PORT_ERR_OK)
        return STM32_ERR_UNKNOWN;
    // The fifth byte is the XOR of the four sum bytes, so a damaged answer is refused before it
    // reaches *crc.
    if (buf[4] != (buf[0] ^ buf[1] ^ buf[2] ^ buf[3]))
        return STM32_ERR_UNKNOWN;
    *crc = (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) | (uint32_t(buf[2]) << 8) | buf[3];
    return STM32_ERR_OK;
}

// Takes the buffer as 32-bit words, highest bit first, with no final inversion, so the result of
// one block can be passed in as crc for the next. A length that is not a multiple of 4 gives 0,
// which is also a possible sum.
uint32_t stm32_sw_crc(uint32_t crc, const uint8_t* buf, unsigned len) {
    if (len & 3) {
        fprintf(stm32_err(), "Buffer length must be multiple of 4 bytes\n");
        return 0;
    }
    constexpr uint32_t poly = 0x04C11DB7;
    for (unsigned i = 0; i < len; i += 4) {
        uint32_t word;
        memcpy(&word, buf + i, 4);
        crc ^= le_u32(word);
        // Each step shifts out the top bit and folds in the polynomial if that bit was set:
        // 0x80000000 becomes 0x04C11DB7 in one step.
        for (int bit = 0; bit < 32; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ poly : crc << 1;
    }
    return crc;
}

// Uses the chip's own CRC command if it has one, otherwise reads the range back and sums it here.
// The fallback needs the read command, so it fails when reading is not allowed.
stm32_err_t stm32_crc_wrapper(const stm32_handle* stm, uint32_t address, uint32_t length,
                              uint32_t* crc) {
    if ((address & 3) || (length & 3)) {
        fprintf(stm32_err(), "Start and end addresses must be 4 byte aligned\n");
        return STM32_ERR_UNKNOWN;
    }
    if (stm->cmd->crc != STM32_CMD_ERR)
        return stm32_crc_memory(stm, address, length, crc);

    const uint32_t start = address;
    const uint32_t total = length;
    // The start value is set once, before the loop, and value carries the sum across blocks. A
    // length of 0 leaves it at 0xFFFFFFFF.
    uint32_t value = 0xFFFFFFFF;
    uint8_t buf[256];
    while (length) {
        // The length is a multiple of 4, so the last, shorter block is too, as stm32_sw_crc
        // requires.
        const unsigned len = length > 256 ? 256 : length;
        if (stm32_read_memory(stm, address, buf, len) != STM32_ERR_OK) {
            fprintf(stm32_err(),
                    "Failed to read memory at address 0x%08x, target write-protected?\n", address);
            return STM32_ERR_UNKNOWN;
        }
        value = stm32_sw_crc(value, buf, len);
        address += len;
        length -= len;
        fprintf(stm32_err(), "\rCRC address 0x%08x (%.2f%%) ", address,
                (100.0f / static_cast<float>(total)) * static_cast<float>(address - start));
        fflush(stm32_err());
    }
    fprintf(stm32_err(), "Done.\n");
    *crc = value;
    return STM32_ERR_OK;
}

// Gives the page that contains addr. With 1K pages from 0x08000000, 0x080003FF is page 0 and
// 0x08000400 is page 1. An address outside flash also gives 0, so callers that need to tell it
// from the first page have to check the range themselves.
uint32_t stm32_addr_to_page_floor(const stm32_device* dev, uint32_t addr) {
    if (addr < dev->fl_start || addr >= dev->fl_end)
        return 0;
    uint32_t page = 0;
    for (uint32_t at = dev->fl_start;;) {
        const uint32_t size = page_size(dev, page);
        if (at + size > addr)
            return page;
        at += size;
        ++page;
    }
}

// Gives the first page that starts at or after addr, for use as the exclusive end of a range. With
// 1K pages from 0x08000000, 0x08000400 gives 1 and 0x08000401 gives 2. Unlike the floor version it
// accepts fl_end itself.
uint32_t stm32_addr_to_page_ceil(const stm32_device* dev, uint32_t addr) {
    if (addr < dev->fl_start || addr > dev->fl_end)
        return 0;
    uint32_t page = 0;
    for (uint32_t at = dev->fl_start; at < addr; ++page)
        at += page_size(dev, page);
    return page;
}

// Adds up the sizes of the pages before this one, since they may differ. The page is not checked
// against fl_end: numbers past the end go on with the last listed size.
uint32_t stm32_page_to_addr(const stm32_device* dev, uint32_t page) {
    uint32_t at = dev->fl_start;
    for (uint32_t i = 0; i < page; ++i)
        at += page_size(dev, i);
    return at;
}
