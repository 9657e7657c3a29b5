#pragma once
// Points a stdio stream (standard output or error) at a pipe for as long as
// the object lives and hands every line that arrives to a callback, on a
// reader thread of its own. The capture is process-wide. Made without a
// stream, it makes a stream of its own (stream()) and captures only that.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class stdostream_redirector {
public:
    // Starts the capture; throws std::runtime_error (leaving the stream as it
    // was) when a descriptor, the pipe or the reader thread cannot be had.
    stdostream_redirector(FILE* stream, std::function<void(const std::string&)> callback);
    explicit stdostream_redirector(std::function<void(const std::string&)> callback);
    // Ends the capture, restores the stream and waits until every line is handled.
    ~stdostream_redirector();

    stdostream_redirector(const stdostream_redirector&) = delete;
    stdostream_redirector& operator=(const stdostream_redirector&) = delete;

    void stream_reader();
    // The stream whose lines reach the callback.
    FILE* stream() const { return m_stream; }

private:
    void restore();

    FILE* m_stream;
    bool m_own_stream = false;  // made here: closed at the end, nothing restored
    std::function<void(const std::string&)> m_callback;
    int m_fd = -1;
    int m_saved_fd = -1;
    int m_pipe[2] = {-1, -1};
    std::unique_ptr<std::thread> m_reader;
};
