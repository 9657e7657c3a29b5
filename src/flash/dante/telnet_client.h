#pragma once
// A small blocking telnet client over one TCP connection. libtelnet handles
// the protocol and refuses every option the peer asks for; each wait for the
// socket is bounded by the timeout given at construction.
// libtelnet.h uses size_t without including its header.
#include <cstddef>

#include <libtelnet.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/telnet_transcript.h"

namespace simple_telnet_client {

class SocketConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NotImplemented : public std::logic_error {
public:
    NotImplemented() : std::logic_error("Function not yet implemented") {}
};

class TelnetClient {
public:
    TelnetClient(const std::string& host, const std::string& port, unsigned long timeout,
                 unsigned long buffer_size);
    ~TelnetClient();
    TelnetClient(const TelnetClient&) = delete;
    TelnetClient& operator=(const TelnetClient&) = delete;

    // Sends text (the caller includes the line end); byte 255 goes out doubled.
    void execute(const std::string& text);
    // Waits for the next text from the peer and returns it.
    std::string response();
    // Whether the peer has sent something (or closed) within `wait`; a
    // response() then returns without waiting. A descriptor `wake` that
    // becomes readable (-1: none) ends the wait early, with false.
    bool readable(std::chrono::milliseconds wait, int wake = -1);
    // The peer's IPv4 address, dotted.
    std::string peer_address() const;

    static int makeConnection(const std::string& host, const std::string& port);
    static void trampoline(telnet_t* telnet, telnet_event_t* event, void* user);

private:
    enum class Wait { Readable, Writable };
    void wait_for(Wait what);
    void telnetEvent(telnet_event_t* event);
    void handle_event(telnet_event_t* event);
    void rethrow_event_error();
    int sendAll(const char* data, unsigned long size);

    // Declared first: it notes the connection attempt before the socket exists.
    session_record::TelnetTranscript m_transcript;
    int m_socket = -1;
    std::string m_response;
    // The wait uses poll(), which has no descriptor limit; the timeout stays
    // the seconds-and-microseconds pair of the constructor.
    long m_timeout_sec = 0;
    long m_timeout_usec = 0;
    std::vector<char> m_buffer;
    telnet_t* m_telnet = nullptr;
    // An exception raised inside a libtelnet callback is kept here and thrown
    // once libtelnet has returned, so that it never unwinds through C code.
    std::exception_ptr m_event_error;
};

}  // namespace simple_telnet_client
