/*
 * Decides whether the chip holds the written image, and puts the bytes back where it does not. One
 * CRC over the whole range comes first; if the chip gives none or it differs, a block loop takes
 * over. That loop compares a window of the image with the chip, rewrites the window on a
 * difference and compares it again, until it matches or the allowed repairs run out. A repair may
 * widen the window to flash pages, and the widened window is then what gets compared. Positions
 * are offsets into the image; adding the image's start gives the chip address.
 */
#include "flash/stm32/stm32_verify.h"

#include <algorithm>

// The piece must be at least 1, since the offset advances by the bytes just read. With len 0
// nothing is read and the result is 0.
int stm32_compare_memory(const stm32_handle* stm, uint32_t address, const uint8_t* data,
                         uint32_t len, uint32_t piece, FILE* err, stm32_mismatch& mismatch) {
    uint8_t back[256];
    // A larger piece would overrun the local buffer, so it is cut to 256 bytes.
    piece = std::min<uint32_t>(piece, sizeof back);
    for (uint32_t off = 0; off < len;) {
        const uint32_t n = std::min(piece, len - off);
        if (stm32_read_memory(stm, address + off, back, n) != STM32_ERR_OK) {
            fprintf(err, "Failed to read memory at address 0x%08x\n", address + off);
            return -1;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (back[i] != data[off + i]) {
                // Gives the exact byte: address 0x08000000 with off 256 and i 3 reports
                // 0x08000103.
                mismatch = {address + off + i, data[off + i], back[i]};
                return 1;
            }
        }
        off += n;
    }
    return 0;
}

namespace {

// Writes image bytes [from, to) (offsets into the image) in blocks.
bool write_range(const stm32_handle* stm, const stm32_written_image& image, uint32_t from,
                 uint32_t to, const stm32_verify_settings& s) {
    for (uint32_t off = from; off < to;) {
        const uint32_t n = std::min(s.block, to - off);
        if (stm32_write_memory(stm, image.start + off, image.bytes.data() + off, n) !=
            STM32_ERR_OK) {
            fprintf(s.err, "Failed to write memory at address 0x%08x\n", image.start + off);
            return false;
        }
        off += n;
    }
    return true;
}

// Puts image bytes [from, to) back on the chip after a read-back found them
// wrong. Flash takes a program only where it is erased, so where the tool
// erased the image's pages those under the bad bytes are erased again and
// every image byte on them rewritten; otherwise the bytes are written over.
bool rewrite(const stm32_handle* stm, const stm32_written_image& image, uint32_t& from,
             uint32_t& to, const stm32_verify_settings& s) {
    const uint32_t image_end = image.start + static_cast<uint32_t>(image.bytes.size());
    if (s.may_erase_pages) {
        // With 2 KiB pages and the image at the flash start, bad bytes 0x900 to 0xA00 give first 1
        // and last 2, so one page is erased.
        const uint32_t first = stm32_addr_to_page_floor(stm->dev, image.start + from);
        const uint32_t last = stm32_addr_to_page_ceil(stm->dev, image.start + to);
        const uint32_t page_start = stm32_page_to_addr(stm->dev, first);
        const uint32_t page_end = stm32_page_to_addr(stm->dev, last);
        if (stm32_erase_memory(stm, first, last - first) != STM32_ERR_OK) {
            fprintf(s.err, "Failed to erase memory\n");
            return false;
        }
        // The erased pages can reach beyond the image at both ends, so the window is cut to bytes
        // the image has. Taking the maximum before subtracting keeps the unsigned offset from
        // wrapping. Both are references: the caller's next comparison covers everything rewritten.
        from = std::max(page_start, image.start) - image.start;
        to = std::min(page_end, image_end) - image.start;
    }
    return write_range(stm, image, from, to, s);
}

// Reads the image back block by block and repairs what differs.
bool read_back_and_repair(const stm32_handle* stm, const stm32_written_image& image,
                          const stm32_verify_settings& s) {
    const auto size = static_cast<uint32_t>(image.bytes.size());
    for (uint32_t off = 0; off < size;) {
        uint32_t from = off;
        uint32_t to = std::min(off + s.block, size);
        // Counts repairs, not comparisons: a retry of 10 allows ten rewrites and eleven
        // comparisons, and 0 fails on the first difference.
        for (int failed = 0;; ++failed) {
            stm32_mismatch bad;
            const int v = stm32_compare_memory(stm, image.start + from, image.bytes.data() + from,
                                               to - from, s.piece, s.err, bad);
            if (v < 0)
                return false;
            if (v == 0)
                break;
            if (failed >= s.retry) {
                fprintf(s.err,
                        "Failed to verify at address 0x%08x, expected 0x%02x and found 0x%02x\n",
                        bad.address, bad.expected, bad.found);
                return false;
            }
            fprintf(s.out,
                    "Warning: read-back differs at address 0x%08x (expected 0x%02x, found "
                    "0x%02x), rewriting\n",
                    bad.address, bad.expected, bad.found);
            fflush(s.out);
            if (!rewrite(stm, image, from, to, s))
                return false;
        }
        // A repair may have rewritten past this block: go on after it.
        off = std::max(to, std::min(off + s.block, size));
        fprintf(s.out, "Verified address 0x%08x (%.2f%%)\n", image.start + off, 100.0 * off / size);
        fflush(s.out);
    }
    return true;
}

}  // namespace

bool stm32_verify_by_crc(const stm32_handle* stm, const stm32_written_image& image,
                         const stm32_verify_settings& settings) {
    const auto size = static_cast<uint32_t>(image.bytes.size());
    if (size == 0)
        return true;
    // The seed is the start value of the STM32 CRC unit; another one would make equal contents
    // look different.
    const uint32_t expected = stm32_sw_crc(0xFFFFFFFF, image.bytes.data(), size);
    uint32_t found = 0;
    if (stm32_crc_memory(stm, image.start, size, &found) != STM32_ERR_OK) {
        fprintf(settings.out,
                "Warning: no CRC of 0x%08x-0x%08x from the chip; verifying by read-back\n",
                image.start, image.start + size);
    } else if (found == expected) {
        fprintf(settings.out, "Verified by CRC 0x%08x-0x%08x: 0x%08x\n", image.start,
                image.start + size, found);
        fflush(settings.out);
        return true;
    } else {
        fprintf(settings.out,
                "Warning: CRC of 0x%08x-0x%08x is 0x%08x on the chip, 0x%08x in the image; "
                "verifying by read-back\n",
                image.start, image.start + size, found, expected);
    }
    fflush(settings.out);
    return read_back_and_repair(stm, image, settings);
}
