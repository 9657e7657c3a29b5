// Intel HEX images (read only): the records are assembled into one image that
// starts at the first data record; gaps are filled with 0xFF.
#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "flash/stm32/parsers.h"

namespace {

// No STM32 has more flash than this; a file asking for more is not an image.
constexpr uint32_t MAX_IMAGE = 64u << 20;

// data[0] belongs to address base, so a byte at address a sits at data[a - base]. offset stays
// within 0 to data.size().
struct hex_t {
    std::vector<uint8_t> data;
    uint32_t base = 0;
    uint32_t offset = 0;  // next byte handed out by read
};

// EOF also gives -1, which lets read_byte treat a truncated file like a bad character.
int hex_digit(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads two hex characters as one byte; false on a short read or a non-hex character.
bool read_byte(FILE* f, uint8_t& out) {
    // Two separate statements fix the order of the reads; inside one expression the compiler could
    // fetch the low digit first.
    const int hi = hex_digit(fgetc(f));
    const int lo = hex_digit(fgetc(f));
    if (hi < 0 || lo < 0)
        return false;
    out = static_cast<uint8_t>(hi << 4 | lo);
    return true;
}

// Grows the image with 0xFF up to `length` bytes.
bool extend(hex_t& st, uint64_t length) {
    // The limit is tested in 64 bits before the cast and the allocation, so a sparse file with
    // far-apart addresses cannot demand gigabytes. A shorter length leaves the image as it is.
    if (length > MAX_IMAGE)
        return false;
    if (length > st.data.size())
        st.data.resize(static_cast<size_t>(length), 0xFF);
    return true;
}

// Reads record by record until an end record or the end of the file; whatever follows an end
// record is not looked at. An error may leave a partly filled image, which hex_open clears.
parser_err_t parse(hex_t& st, FILE* f) {
    uint32_t segment = 0;  // current base from type 2/4 records
    bool base_set = false;
    bool have_data = false;
    for (;;) {
        const int c = fgetc(f);
        if (c == EOF)
            return PARSER_ERR_OK;  // no end record: what was read is the image
        if (c == '\r' || c == '\n')
            continue;
        // Only line ends may stand between records; a space or a comment makes the file invalid.
        if (c != ':')
            return PARSER_ERR_INVALID_FILE;

        uint8_t head[4];  // count, address high, address low, type
        for (uint8_t& b : head) {
            if (!read_byte(f, b))
                return PARSER_ERR_INVALID_FILE;
        }
        const unsigned count = head[0];
        const uint32_t address = static_cast<uint32_t>(head[1]) << 8 | head[2];
        const unsigned type = head[3];
        // The count comes from one byte, so at most 255 entries are used.
        uint8_t payload[256];
        // The sum wraps modulo 256 and must reach 0 with the checksum added: the record
        // :00000001FF gives 0x01 + 0xFF = 0x100, which wraps to 0.
        uint8_t sum = head[0] + head[1] + head[2] + head[3];
        for (unsigned i = 0; i < count; ++i) {
            if (!read_byte(f, payload[i]))
                return PARSER_ERR_INVALID_FILE;
            sum += payload[i];
        }
        uint8_t checksum;
        if (!read_byte(f, checksum))
            return PARSER_ERR_INVALID_FILE;
        if (static_cast<uint8_t>(sum + checksum) != 0)
            return PARSER_ERR_INVALID_FILE;

        switch (type) {
            case 0: {
                // 64-bit arithmetic keeps offset + count from wrapping near the top of the address
                // space, where the limit in extend must still catch it.
                const uint64_t at = static_cast<uint64_t>(segment) + address;
                if (!have_data) {
                    // The first data record overrides a base taken from an address record: segment
                    // 0x08000000 with address 0x0100 gives base 0x08000100.
                    st.base = static_cast<uint32_t>(at);
                    base_set = have_data = true;
                }
                // The image grows only upwards, so data below the first record's address is
                // refused.
                if (at < st.base)
                    return PARSER_ERR_INVALID_FILE;
                // Records that go backwards overwrite what is already there.
                const uint64_t offset = at - st.base;
                // With 16 bytes in the image, a 16-byte record at offset 32 extends it to 48 and
                // leaves 0xFF in bytes 16 to 31.
                if (!extend(st, offset + count))
                    return PARSER_ERR_INVALID_FILE;
                for (unsigned i = 0; i < count; ++i)
                    st.data[static_cast<size_t>(offset) + i] = payload[i];
                break;
            }
            case 1:
                return PARSER_ERR_OK;
            case 2:
            case 4: {
                if (count != 2)
                    return PARSER_ERR_INVALID_FILE;
                const uint32_t value = static_cast<uint32_t>(payload[0]) << 8 | payload[1];
                // Type 2 counts in units of 16 bytes, type 4 gives the upper 16 address bits:
                // 0x1000 becomes 0x10000 and 0x0800 becomes 0x08000000.
                segment = type == 2 ? value << 4 : value << 16;
                // Before any data the first address record sets a provisional base. Once data
                // exists, a new segment must not lie below the base, and the image is padded up to
                // its start even if no data follows there.
                if (!base_set) {
                    st.base = segment;
                    base_set = true;
                } else if (have_data) {
                    if (segment < st.base)
                        return PARSER_ERR_INVALID_FILE;
                    if (!extend(st, static_cast<uint64_t>(segment) - st.base))
                        return PARSER_ERR_INVALID_FILE;
                }
                break;
            }
            // Start-address records carry an entry point and no image bytes, so passing the
            // checksum is enough.
            case 3:
            case 5:
                break;
            default:
                return PARSER_ERR_INVALID_FILE;
        }
    }
}

}  // namespace

// A file that cannot be opened, is empty or holds only line ends gives false.
bool hex_looks_like(const char* filename) {
    FILE* f = fopen(filename, "re");
    if (!f)
        return false;
    int c;
    do {
        c = fgetc(f);
    } while (c == '\r' || c == '\n');
    fclose(f);
    return c == ':';
}

void* hex_init() {
    return new (std::nothrow) hex_t;
}

// Parses the whole file at once, so later reads need no file. Running out of memory is caught here
// so that the file is closed and the caller gets a result code instead of an exception.
parser_err_t hex_open(void* storage, const char* filename, bool write) {
    auto* st = static_cast<hex_t*>(storage);
    if (write)
        return PARSER_ERR_RDONLY;
    FILE* f = fopen(filename, "re");
    if (!f)
        return PARSER_ERR_SYSTEM;
    parser_err_t err;
    try {
        err = parse(*st, f);
    } catch (const std::bad_alloc&) {
        err = PARSER_ERR_SYSTEM;
    }
    fclose(f);
    if (err != PARSER_ERR_OK) {
        // A failed parse must not leave half an image that hex_size and hex_read would hand out.
        st->data.clear();
        st->base = 0;
    }
    return err;
}

parser_err_t hex_close(void* storage) {
    delete static_cast<hex_t*>(storage);
    return PARSER_ERR_OK;
}

uint32_t hex_base(void* storage) {
    return static_cast<hex_t*>(storage)->base;
}

// The cast loses nothing because extend caps the image at MAX_IMAGE.
uint32_t hex_size(void* storage) {
    return static_cast<uint32_t>(static_cast<hex_t*>(storage)->data.size());
}

// Hands out the next part of the image and moves offset on. With 10 bytes left, a request for 256
// stores 10 in *len; the next call stores 0, still with PARSER_ERR_OK.
parser_err_t hex_read(void* storage, void* data, unsigned int* len) {
    auto* st = static_cast<hex_t*>(storage);
    const uint32_t left = static_cast<uint32_t>(st->data.size()) - st->offset;
    const unsigned int n = *len < left ? *len : left;
    std::copy_n(st->data.data() + st->offset, n, static_cast<uint8_t*>(data));
    st->offset += n;
    *len = n;
    return PARSER_ERR_OK;
}

parser_err_t hex_write(void*, const void*, unsigned int) {
    return PARSER_ERR_RDONLY;
}

const parser_t PARSER_HEX = {
    "Intel HEX", hex_init, hex_open, hex_close, hex_base, hex_size, hex_read, hex_write,
};
