#include "flash/stm32/stdostream_redirector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/log_device.h"

namespace {

std::runtime_error system_error(const char* what) {
    return std::runtime_error(std::string("Cannot capture the bootloader output: ") + what + ": " +
                              strerror(errno));
}

void close_fd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

stdostream_redirector::stdostream_redirector(FILE* stream,
                                             std::function<void(const std::string&)> callback)
    : m_stream(stream), m_callback(std::move(callback)) {
    fflush(m_stream);
    m_fd = fileno(m_stream);
    m_saved_fd = fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (m_saved_fd < 0)
        throw system_error("dup");
    if (pipe2(m_pipe, O_CLOEXEC) != 0) {
        close_fd(m_saved_fd);
        throw system_error("pipe");
    }
    if (dup2(m_pipe[1], m_fd) < 0) {
        const auto error = system_error("dup2");
        close_fd(m_pipe[0]);
        close_fd(m_pipe[1]);
        close_fd(m_saved_fd);
        throw error;
    }
    close_fd(m_pipe[1]);
    setvbuf(m_stream, nullptr, _IONBF, 0);
    try {
        m_reader = std::make_unique<std::thread>(
            korvan::util::with_log_device([this] { stream_reader(); }));
    } catch (...) {
        // No reader: the pipe would fill up and block every writer. Put the
        // stream back before anyone writes to it.
        restore();
        close_fd(m_pipe[0]);
        throw std::runtime_error("Cannot capture the bootloader output: no reader thread");
    }
}

stdostream_redirector::stdostream_redirector(std::function<void(const std::string&)> callback)
    : m_stream(nullptr), m_own_stream(true), m_callback(std::move(callback)) {
    if (pipe2(m_pipe, O_CLOEXEC) != 0)
        throw system_error("pipe");
    m_stream = fdopen(m_pipe[1], "w");
    if (!m_stream) {
        const auto error = system_error("fdopen");
        close_fd(m_pipe[0]);
        close_fd(m_pipe[1]);
        throw error;
    }
    m_pipe[1] = -1;  // the stream owns it now
    setvbuf(m_stream, nullptr, _IONBF, 0);
    try {
        m_reader = std::make_unique<std::thread>(
            korvan::util::with_log_device([this] { stream_reader(); }));
    } catch (...) {
        fclose(m_stream);
        close_fd(m_pipe[0]);
        throw std::runtime_error("Cannot capture the bootloader output: no reader thread");
    }
}

void stdostream_redirector::restore() {
    if (m_own_stream) {
        // Closing the pipe's only write end: the reader sees the end.
        fclose(m_stream);
        m_stream = nullptr;
        return;
    }
    fflush(m_stream);
    // Putting the saved descriptor back closes the pipe's last write end: the
    // reader sees the end after the remaining text. dup2 does both in one step,
    // so no other thread's write falls into a closed descriptor.
    dup2(m_saved_fd, m_fd);
    close_fd(m_saved_fd);
}

stdostream_redirector::~stdostream_redirector() {
    restore();
    if (m_reader) {
        m_reader->join();
        m_reader.reset();
    }
}

void stdostream_redirector::stream_reader() {
    // Pieces as fgets with a 256-byte buffer gives them: a line with its line
    // feed, or 255 characters of a longer one.
    std::string piece;
    char buf[256];
    for (;;) {
        const ssize_t n = read(m_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            piece.push_back(buf[i]);
            if (buf[i] == '\n' || piece.size() == 255) {
                m_callback(piece);
                piece.clear();
            }
        }
    }
    if (!piece.empty())
        m_callback(piece);
    close_fd(m_pipe[0]);
}
