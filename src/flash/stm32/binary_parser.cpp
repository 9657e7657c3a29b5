// Raw binary images: the file is the image, loaded at offset 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "flash/stm32/parsers.h"

namespace {

// State behind the void* storage of the binary_ functions. The size is known only for an image
// opened by file name for reading; it is 0 for output and for standard input.
struct binary_t {
    int fd;
    bool write;
    uint32_t size;
};

}  // namespace

const char* parser_errstr(parser_err_t err) {
    switch (err) {
        case PARSER_ERR_OK:
            return "OK";
        case PARSER_ERR_SYSTEM:
            return "System Error";
        case PARSER_ERR_INVALID_FILE:
            return "Invalid File";
        case PARSER_ERR_WRONLY:
            return "Parser can only write";
        case PARSER_ERR_RDONLY:
            return "Parser can only read";
        default:
            return "Unknown Error";
    }
}

// The descriptor starts at -1 because the zero left by calloc would mean standard input. Returns
// null when memory runs out.
void* binary_init() {
    auto* st = static_cast<binary_t*>(calloc(1, sizeof(binary_t)));
    if (st)
        st->fd = -1;
    return st;
}

// The name "-" selects standard output or standard input, depending on the direction. The state
// must come from binary_init, and it still has to be closed after a failed open.
parser_err_t binary_open(void* storage, const char* filename, bool write) {
    auto* st = static_cast<binary_t*>(storage);
    st->write = write;
    if (write) {
        // An existing output file is emptied here, before the first write.
        st->fd = strcmp(filename, "-") == 0
                     ? STDOUT_FILENO
                     : open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        st->size = 0;
    } else if (strcmp(filename, "-") == 0) {
        st->fd = STDIN_FILENO;
        st->size = 0;
    } else {
        struct stat info {};
        // A name that cannot be looked up is an invalid file, while one that exists but cannot be
        // opened is a system error.
        if (stat(filename, &info) != 0)
            return PARSER_ERR_INVALID_FILE;
        st->fd = open(filename, O_RDONLY | O_CLOEXEC);
        st->size = static_cast<uint32_t>(info.st_size);
    }
    return st->fd < 0 ? PARSER_ERR_SYSTEM : PARSER_ERR_OK;
}

// Accepts null and a state whose open failed: its descriptor of -1 is not above STDERR_FILENO, so
// just the memory is freed.
parser_err_t binary_close(void* storage) {
    auto* st = static_cast<binary_t*>(storage);
    if (!st)
        return PARSER_ERR_OK;
    // Standard input and output belong to the process, not to the parser.
    if (st->fd > STDERR_FILENO)
        close(st->fd);
    free(st);
    return PARSER_ERR_OK;
}

uint32_t binary_base(void*) {
    return 0;
}

uint32_t binary_size(void* storage) {
    return static_cast<binary_t*>(storage)->size;
}

// Repeats short reads until the buffer is full or the input ends, which matters for pipes. A count
// below the request with PARSER_ERR_OK means end of input; on an error *len keeps the requested
// value.
parser_err_t binary_read(void* storage, void* data, unsigned int* len) {
    auto* st = static_cast<binary_t*>(storage);
    if (st->write)
        return PARSER_ERR_WRONLY;
    auto* pos = static_cast<char*>(data);
    unsigned int done = 0;
    while (done < *len) {
        const ssize_t r = read(st->fd, pos + done, *len - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return PARSER_ERR_SYSTEM;
        if (r == 0)
            break;
        done += static_cast<unsigned int>(r);
    }
    *len = done;
    return PARSER_ERR_OK;
}

// Continues after partial writes, so PARSER_ERR_OK means that all len bytes were accepted. After
// an error some of them may already be written.
parser_err_t binary_write(void* storage, const void* data, unsigned int len) {
    auto* st = static_cast<binary_t*>(storage);
    if (!st->write)
        return PARSER_ERR_RDONLY;
    const auto* pos = static_cast<const char*>(data);
    while (len) {
        const ssize_t r = write(st->fd, pos, len);
        if (r < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as a failure too, since repeating it could loop forever.
        if (r <= 0)
            return PARSER_ERR_SYSTEM;
        pos += r;
        len -= static_cast<unsigned int>(r);
    }
    return PARSER_ERR_OK;
}

const parser_t PARSER_BINARY = {
    "Raw BINARY", binary_init, binary_open, binary_close,
    binary_base,  binary_size, binary_read, binary_write,
};
