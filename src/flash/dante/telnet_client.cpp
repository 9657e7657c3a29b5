#include "flash/dante/telnet_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace simple_telnet_client {

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

// ECHO refused both ways; libtelnet refuses every option not listed itself.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DONT},
    {-1, 0, 0},
};

}  // namespace

TelnetClient::TelnetClient(const std::string& host, const std::string& port, unsigned long timeout,
                           unsigned long buffer_size)
    : m_buffer(buffer_size, 0) {
    m_transcript.connecting(host, port);
    try {
        m_socket = makeConnection(host, port);
    } catch (const std::exception& e) {
        m_transcript.failed(e.what());
        throw;
    }
    m_transcript.connected();
    m_timeout_sec = static_cast<long>(timeout);
    m_timeout_usec = 0;
    m_telnet = telnet_init(kOptions, &TelnetClient::trampoline, 0, this);
    if (!m_telnet) {
        ::close(m_socket);
        throw std::runtime_error("telnet_init() failed");
    }
}

TelnetClient::~TelnetClient() {
    telnet_free(m_telnet);
    ::close(m_socket);
}

int TelnetClient::makeConnection(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result); rc != 0)
        throw SocketConnectionError("getaddrinfo() failed: " + host + " " + gai_strerror(rc));
    // Frees the address list on each way out, the throws below included.
    struct Release {
        addrinfo* list;
        ~Release() { ::freeaddrinfo(list); }
    } release{result};
    int fd = ::socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
    if (fd < 0)
        throw SocketConnectionError("socket() failed: " + errno_text());
    int rc;
    do {
        rc = ::connect(fd, result->ai_addr, result->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Taken before close(), which may overwrite errno.
        std::string text = errno_text();
        ::close(fd);
        throw SocketConnectionError("connect() failed: " + text);
    }
    return fd;
}

void TelnetClient::wait_for(Wait what) {
    pollfd p{m_socket, static_cast<short>(what == Wait::Readable ? POLLIN : POLLOUT), 0};
    // The cap of one day keeps the product within poll()'s int: 86400 s give 86,400,000 ms, while
    // a timeout of 5 gives 5000. A wait broken by a signal starts again with the full time.
    const long ms = std::min(m_timeout_sec, 86400L) * 1000 + m_timeout_usec / 1000;
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(ms));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        throw std::runtime_error("select() failed: " + errno_text());
    if (rc == 0)
        throw std::runtime_error("timeout occurred");
}

bool TelnetClient::readable(std::chrono::milliseconds wait, int wake) {
    pollfd p[2] = {{m_socket, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc;
    do {
        rc = ::poll(p, wake >= 0 ? 2 : 1,
                    static_cast<int>(std::clamp<long long>(wait.count(), 0, 86400000)));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        throw std::runtime_error("select() failed: " + errno_text());
    return p[0].revents != 0;
}

std::string TelnetClient::peer_address() const {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(m_socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

void TelnetClient::execute(const std::string& text) {
    wait_for(Wait::Writable);
    m_transcript.sent(text);
    telnet_send(m_telnet, text.data(), text.size());
    rethrow_event_error();
}

void TelnetClient::rethrow_event_error() {
    // The exchange empties the slot as it throws; a leftover would make telnetEvent() ignore the
    // events of later calls.
    if (m_event_error)
        std::rethrow_exception(std::exchange(m_event_error, nullptr));
}

std::string TelnetClient::response() {
    m_response.clear();
    try {
        wait_for(Wait::Readable);
    } catch (const std::exception& e) {
        m_transcript.failed(e.what());
        throw;
    }
    ssize_t n;
    do {
        n = ::recv(m_socket, m_buffer.data(), m_buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        m_transcript.failed("connection has been closed.");
        throw std::runtime_error("connection has been closed.");
    }
    if (n < 0)
        throw std::runtime_error("recv() failed: " + errno_text());
    telnet_recv(m_telnet, m_buffer.data(), static_cast<size_t>(n));
    rethrow_event_error();
    m_transcript.received(m_response);
    return m_response;
}

void TelnetClient::trampoline(telnet_t*, telnet_event_t* event, void* user) {
    static_cast<TelnetClient*>(user)->telnetEvent(event);
}

void TelnetClient::telnetEvent(telnet_event_t* event) {
    if (m_event_error)
        return;  // the first failure of this call is the one reported
    try {
        handle_event(event);
    } catch (...) {
        m_event_error = std::current_exception();
    }
}

void TelnetClient::handle_event(telnet_event_t* event) {
    switch (event->type) {
        case TELNET_EV_DATA:
            // One receive can hold several runs of text between protocol
            // sequences; all of them belong to this response.
            m_response.append(event->data.buffer, event->data.size);
            break;
        case TELNET_EV_SEND:
            sendAll(event->data.buffer, event->data.size);
            break;
        case TELNET_EV_DO:
        case TELNET_EV_DONT:
            throw NotImplemented();
        case TELNET_EV_SUBNEGOTIATION:
        case TELNET_EV_TTYPE:
            // Every option stays off, so a subnegotiation the peer sends
            // anyway (a terminal-type request, say) is none of ours.
            break;
        case TELNET_EV_ERROR:
            throw std::runtime_error(std::string("telnet error: ") + event->error.msg);
        default:
            break;
    }
}

int TelnetClient::sendAll(const char* data, unsigned long size) {
    if (size == 0)
        return -1;
    unsigned long sent = 0;
    while (sent < size) {
        // send() may take fewer bytes than offered: if 6 of 10 go out, the next round starts at
        // data + 6 with 4 left. MSG_NOSIGNAL turns a closed connection into an EPIPE error instead
        // of a SIGPIPE, which by default ends the process.
        ssize_t n = ::send(m_socket, data + sent, size - sent, MSG_NOSIGNAL);
        if (n == 0 || (n < 0 && errno == EINTR))
            continue;
        if (n < 0)
            throw std::runtime_error("send() failed: " + errno_text());
        sent += static_cast<unsigned long>(n);
    }
    return 0;
}

}  // namespace simple_telnet_client
