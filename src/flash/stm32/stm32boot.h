#pragma once
// The bootloader tool as one function with a program's argument vector: it
// opens the chip through a port, identifies it and reads, writes, erases,
// protects or checksums its flash, reporting on standard output and error
// (or the streams Stm32ToolStreams gives the calling thread). Its state is
// the calling thread's: runs on several threads may overlap.
#include <cstdint>

#include "flash/stm32/port.h"
#include "flash/stm32/stm32.h"

// 0 success, 1 failure. argv[0] is the name used in the help text.
int stm32boot_main(int argc, char** argv);

int parse_options(int argc, char** argv);
void show_help(const char* name);

// GPIO sequences for entering and leaving the bootloader; 0 on success.
int gpio_sequence(bootloader_port* port, const char* s, size_t l);
int init_bl_entry(bootloader_port* port, const char* seq);
int init_bl_exit(stm32_handle* stm, bootloader_port* port, const char* seq);
int gpio_bl_exit(bootloader_port* port, const char* seq);

// Page arithmetic on the device of the open bootloader.
uint32_t flash_addr_to_page_floor(uint32_t addr);
uint32_t flash_addr_to_page_ceil(uint32_t addr);

// The tool's interrupt handler for a program that is nothing but the tool: it
// releases the port and exits. stm32boot_main never installs it, so inside
// this program an interrupt reaches the face's own cancel.
void sighandler(int s);
