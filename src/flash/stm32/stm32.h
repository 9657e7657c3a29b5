#pragma once
// Host side of the STM32 ROM bootloader's serial protocol (ST AN3155): plain
// functions that report by small result codes and print their diagnostics on
// standard error; nothing here throws.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "flash/stm32/port.h"

inline constexpr uint8_t STM32_ACK = 0x79;
inline constexpr uint8_t STM32_NACK = 0x1F;
inline constexpr uint8_t STM32_BUSY = 0x76;
inline constexpr uint8_t STM32_INIT = 0x7F;
inline constexpr uint8_t STM32_CMD_ERR = 0xFF;  // the bootloader does not offer the command

// A page count that stands for the whole flash.
inline constexpr uint32_t STM32_MASS_ERASE = 0x100000;

// Result codes of the stm32_ functions.
enum stm32_err_t {
    STM32_ERR_OK = 0,
    STM32_ERR_UNKNOWN = 1,
    STM32_ERR_NACK = 2,  // only from the acknowledgement readers
    STM32_ERR_NO_CMD = 3,
};

// Device flags.
inline constexpr uint32_t F_NO_ME = 1;   // no mass erase: erase page by page
inline constexpr uint32_t F_OBLL = 2;    // reset through option byte launch
inline constexpr uint32_t F_PEMPTY = 4;  // reset through the program-empty code

// Timeouts of the acknowledgement after slow commands, in seconds.
inline constexpr unsigned STM32_BLKWRITE_TIMEOUT = 1;
inline constexpr unsigned STM32_WUNPROT_TIMEOUT = 1;
inline constexpr unsigned STM32_RPROT_TIMEOUT = 1;
inline constexpr unsigned STM32_RUNPROT_TIMEOUT = 35;
inline constexpr unsigned STM32_MASSERASE_TIMEOUT = 35;
inline constexpr unsigned STM32_PAGEERASE_TIMEOUT = 5;

// Command codes by slot; STM32_CMD_ERR where the bootloader lacks one.
struct stm32_commands {
    uint8_t get;
    uint8_t gvr;
    uint8_t gid;
    uint8_t rm;
    uint8_t go;
    uint8_t wm;
    uint8_t er;  // 0x43 standard, 0x44/0x45 extended
    uint8_t wp;
    uint8_t uw;
    uint8_t rp;
    uint8_t ur;
    uint8_t crc;
};

struct stm32_device {
    uint16_t id;  // 0 ends the table
    const char* name;
    uint32_t ram_start, ram_end;  // end exclusive, as for every range below
    uint32_t fl_start, fl_end;
    uint16_t fl_pps;        // pages per sector
    const uint32_t* fl_ps;  // page sizes, 0-terminated; the last one repeats
    uint32_t opt_start, opt_end;
    uint32_t mem_start, mem_end;  // system memory
    uint32_t flags;
};

struct stm32_handle {
    bootloader_port* port;
    uint8_t bl_version;
    uint8_t version;
    uint8_t option1, option2;
    uint16_t pid;
    stm32_commands* cmd;
    const stm32_device* dev;
};

// The known devices, ended by a record with id 0.
extern const stm32_device devices[];

// Reset code blocks, run from the chip's RAM.
extern const uint8_t stm_reset_code[];
extern const uint32_t stm_reset_code_length;
extern const uint8_t stm_obl_launch_code[];
extern const uint32_t stm_obl_launch_code_length;
extern const uint8_t stm_pempty_launch_code[];
extern const uint32_t stm_pempty_launch_code_length;

stm32_handle* stm32_init(bootloader_port* port, bool send_init);
void stm32_close(stm32_handle* stm);
stm32_err_t stm32_send_command(const stm32_handle* stm, uint8_t cmd);
stm32_err_t stm32_get_ack(bootloader_port* port);
stm32_err_t stm32_get_ack_timeout(bootloader_port* port, unsigned seconds);
stm32_err_t stm32_guess_len_cmd(const stm32_handle* stm, uint8_t cmd, uint8_t* data, unsigned len);
stm32_err_t stm32_read_memory(const stm32_handle* stm, uint32_t address, uint8_t* data,
                              unsigned len);
stm32_err_t stm32_write_memory(const stm32_handle* stm, uint32_t address, const uint8_t* data,
                               unsigned len);
stm32_err_t stm32_wunprot_memory(const stm32_handle* stm);
stm32_err_t stm32_readprot_memory(const stm32_handle* stm);
stm32_err_t stm32_runprot_memory(const stm32_handle* stm);
stm32_err_t stm32_erase_memory(const stm32_handle* stm, uint32_t spage, uint32_t pages);
stm32_err_t stm32_go(const stm32_handle* stm, uint32_t address);
stm32_err_t stm32_reset_device(const stm32_handle* stm);
stm32_err_t stm32_run_raw_code(const stm32_handle* stm, uint32_t target_address,
                               const uint8_t* code, uint32_t code_size);
stm32_err_t stm32_crc_memory(const stm32_handle* stm, uint32_t address, uint32_t length,
                             uint32_t* crc);
uint32_t stm32_sw_crc(uint32_t crc, const uint8_t* buf, unsigned len);
stm32_err_t stm32_crc_wrapper(const stm32_handle* stm, uint32_t address, uint32_t length,
                              uint32_t* crc);

// The value in the chip's byte order (little-endian, like this host).
uint32_t le_u32(uint32_t v);
void printStatus(FILE* f, int status);

// Page arithmetic on a device: number of whole pages from the flash start up
// to addr (floor), or pages needed to cover it (ceil); 0 outside the flash.
uint32_t stm32_addr_to_page_floor(const stm32_device* dev, uint32_t addr);
uint32_t stm32_addr_to_page_ceil(const stm32_device* dev, uint32_t addr);
// The address at the start of the given page.
uint32_t stm32_page_to_addr(const stm32_device* dev, uint32_t page);
