#pragma once
// Image parsers of the bootloader tool: raw binary (read and write) and Intel
// HEX (read only), behind one record of operations.
#include <cstdint>

enum parser_err_t {
    PARSER_ERR_OK = 0,
    PARSER_ERR_SYSTEM = 1,
    PARSER_ERR_INVALID_FILE = 2,
    PARSER_ERR_WRONLY = 3,  // the parser was opened for writing
    PARSER_ERR_RDONLY = 4,  // the parser was opened for reading, or cannot write
};

struct parser_t {
    const char* name;
    void* (*init)();  // a new parser state, or null
    parser_err_t (*open)(void* storage, const char* filename, bool write);
    parser_err_t (*close)(void* storage);  // also frees the state
    uint32_t (*base)(void* storage);       // load address of the image
    uint32_t (*size)(void* storage);       // length of the image in bytes
    // Fills up to *len bytes and stores the count in *len.
    parser_err_t (*read)(void* storage, void* data, unsigned int* len);
    parser_err_t (*write)(void* storage, const void* data, unsigned int len);
};

extern const parser_t PARSER_BINARY;
extern const parser_t PARSER_HEX;

// "System Error", "Invalid File", ... for a result code.
const char* parser_errstr(parser_err_t err);

void* binary_init();
parser_err_t binary_open(void* storage, const char* filename, bool write);
parser_err_t binary_close(void* storage);
uint32_t binary_base(void* storage);
uint32_t binary_size(void* storage);
parser_err_t binary_read(void* storage, void* data, unsigned int* len);
parser_err_t binary_write(void* storage, const void* data, unsigned int len);

// Whether the file begins like Intel HEX (its first character after line
// ends is ':'), so that a damaged HEX file is not taken for a raw image.
bool hex_looks_like(const char* filename);

void* hex_init();
parser_err_t hex_open(void* storage, const char* filename, bool write);
parser_err_t hex_close(void* storage);
uint32_t hex_base(void* storage);
uint32_t hex_size(void* storage);
parser_err_t hex_read(void* storage, void* data, unsigned int* len);
parser_err_t hex_write(void* storage, const void* data, unsigned int len);
