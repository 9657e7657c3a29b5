#pragma once
// Checking what the bootloader tool wrote: by reading it back block by block,
// or, where the bootloader offers Get Checksum, by one CRC of the whole
// written range with a read-back repair when the CRCs differ.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "flash/stm32/stm32.h"

// Where a read-back first differed from what was written.
struct stm32_mismatch {
    uint32_t address = 0;
    uint8_t expected = 0;
    uint8_t found = 0;
};

// Reads [address, address + len) back in pieces of at most `piece` bytes and
// compares it with data: 0 equal, 1 different (mismatch filled in), -1 a read
// failed (reported on err).
int stm32_compare_memory(const stm32_handle* stm, uint32_t address, const uint8_t* data,
                         uint32_t len, uint32_t piece, FILE* err, stm32_mismatch& mismatch);

// An image as it went to the chip: its start and its bytes, padded with 0xFF
// to whole words as Write Memory pads them.
struct stm32_written_image {
    uint32_t start = 0;
    std::vector<uint8_t> bytes;
};

struct stm32_verify_settings {
    FILE* out = stdout;
    FILE* err = stderr;
    uint32_t block = 256;  // write block size
    uint32_t piece = 256;  // read piece size
    int retry = 10;        // repairs allowed per block
    // The pages under the image were erased before the write, so a block that
    // reads back wrong may have its pages erased and written again. Without
    // this a bad block is only written over again.
    bool may_erase_pages = false;
};

// Compares the chip's CRC of the written range with the image's. On a
// mismatch (or when the chip cannot give its CRC) it warns on out, reads the
// range back block by block and repairs each block that differs. True when
// the chip holds the image; failures are reported on err.
bool stm32_verify_by_crc(const stm32_handle* stm, const stm32_written_image& image,
                         const stm32_verify_settings& settings);
