#include "lab/replay/dante_replay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <regex>
#include <stdexcept>

#include "session/session_record.h"

namespace lab_replay {

using nlohmann::json;

namespace {

constexpr int kWaitMs = 10000;  // for a program that says nothing more

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

void send_all(int fd, const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c;
        if (static_cast<unsigned char>(c) == 0xFF)
            out += c;  // IAC doubled
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The next data byte from the telnet stream (commands skipped); -1 at the end.
class TelnetReader {
public:
    explicit TelnetReader(int fd) : m_fd(fd) {}
    int next() {
        for (;;) {
            const int c = raw();
            if (c != 0xFF)
                return c;
            const int command = raw();
            if (command == 0xFF)
                return 0xFF;
            if (command < 0)
                return -1;
            if (command >= 251 && command <= 254)
                raw();  // the option byte
        }
    }

private:
    int raw() {
        if (m_at == m_size) {
            if (!readable(m_fd, kWaitMs))
                return -1;
            const ssize_t n = ::recv(m_fd, m_buffer, sizeof m_buffer, 0);
            if (n <= 0)
                return -1;
            m_size = static_cast<std::size_t>(n);
            m_at = 0;
        }
        return static_cast<unsigned char>(m_buffer[m_at++]);
    }
    int m_fd;
    char m_buffer[4096];
    std::size_t m_size = 0, m_at = 0;
};

// What a command says once the parts each run chooses for itself are
// taken out: the TFTP server's port and the name of the checked copy it
// serves (both differ from run to run while the device sees the same).
std::string without_run_choices(const std::string& text) {
    static const std::regex url(R"re((tftp://[0-9.]+)(?::\d+)?/?("?)[^"\s]*)re");
    static const std::regex port_option(R"re(-p\s+\d+)re");
    return std::regex_replace(std::regex_replace(text, url, "$1:PORT/$2IMAGE"), port_option,
                              "-p PORT");
}

bool same_command(const std::string& got, const std::string& recorded) {
    return got == recorded || without_run_choices(got) == without_run_choices(recorded);
}

std::string shown(const std::string& text) {
    json j = text;
    return j.dump();
}

}  // namespace

DanteReplay::DanteReplay(const std::vector<json>& lines) {
    std::map<int, std::size_t> index;  // recorded connection -> m_connections
    int port = 0;
    int last_netflash = -1;
    for (const json& e : lines) {
        const std::string kind = e.value("k", "");
        if (kind == "tftp") {
            if (last_netflash >= 0)
                m_connections[index[last_netflash]].push_back({Step::Kind::Fetch, "", e});
            continue;
        }
        if (kind != "telnet")
            continue;
        const int c = e.value("c", 0);
        const std::string ev = e.value("ev", "");
        if (ev == "connect") {
            if (!port)
                port = std::atoi(e.value("port", "0").c_str());
            continue;
        }
        if (ev == "connected") {
            index[c] = m_connections.size();
            m_connections.emplace_back();
            continue;
        }
        auto it = index.find(c);
        if (it == index.end())
            continue;  // a connection that was never made
        std::vector<Step>& steps = m_connections[it->second];
        const std::string text = e.value("text", "");
        if (ev == "received" && !text.empty())
            steps.push_back({Step::Kind::Say, text, {}});
        else if (ev == "sent") {
            steps.push_back({Step::Kind::Expect, text, {}});
            if (text.find("netflash") != std::string::npos)
                last_netflash = c;
        } else if (ev == "failed")
            steps.push_back({e.value("error", "").find("closed") != std::string::npos
                                 ? Step::Kind::Hangup
                                 : Step::Kind::Silence,
                             "",
                             {}});
    }
    // The recorded port was the recording run's choice; this run picks its own.
    if (m_connections.empty() || port <= 0)
        return;
    port = 0;
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_listener < 0 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 4) != 0) {
        const std::string why = std::strerror(errno);
        if (m_listener >= 0)
            ::close(m_listener);
        throw std::runtime_error("the replayed Dante module cannot listen on 127.0.0.1:" +
                                 std::to_string(port) + ": " + why);
    }
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

DanteReplay::~DanteReplay() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

std::vector<std::string> DanteReplay::differences() const {
    std::lock_guard lock(m_mutex);
    return m_differences;
}

void DanteReplay::differ(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_differences.push_back(text);
}

void DanteReplay::serve() {
    for (const std::vector<Step>& steps : m_connections) {
        int client = -1;
        while (!m_stop && client < 0) {
            if (readable(m_listener, 100))
                client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0)
            return;
        Fd held(client);
        // Each answer goes out at once, as the module's shell wrote it.
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        play(client, steps);
    }
}

void DanteReplay::play(int socket, const std::vector<Step>& steps) {
    TelnetReader reader(socket);
    std::string last_command;
    for (const Step& step : steps) {
        if (m_stop)
            return;
        switch (step.kind) {
            case Step::Kind::Say:
                send_all(socket, step.text);
                break;
            case Step::Kind::Expect: {
                const bool secret =
                    step.text.find(session_record::kSecretMarker) != std::string::npos;
                // A line is read to its end: a command may carry a name or a
                // port of this run's choosing, of another length.
                const bool line = !step.text.empty() && step.text.back() == '\n';
                std::string got;
                for (;;) {
                    if (!secret && !line && got.size() == step.text.size())
                        break;
                    if (line && got.size() > step.text.size() + 4096)
                        break;
                    const int c = reader.next();
                    if (c < 0)
                        break;
                    got += static_cast<char>(c);
                    if ((secret || line) && c == '\n')
                        break;
                }
                if (!secret && !same_command(got, step.text)) {
                    differ("the Dante module was sent " + shown(got) + " where the recording has " +
                           shown(step.text));
                    return;
                }
                if (secret && got.empty()) {
                    differ("the Dante module got no password where the recording has one");
                    return;
                }
                // What this run sent: its server's port and the name it serves.
                last_command = secret ? step.text : got;
                break;
            }
            case Step::Kind::Fetch: {
                static const std::regex url(
                    R"re(tftp://([0-9.]+)(?::(\d+))?/?"?([^"\s]*)"?(?:\s+(\S+))?)re");
                static const std::regex port_option(R"re(-p\s+(\d+))re");
                std::smatch m, p;
                if (!std::regex_search(last_command, m, url)) {
                    differ("no TFTP address in " + shown(last_command));
                    break;
                }
                int port = m[2].matched ? std::stoi(m[2]) : 69;
                if (std::regex_search(last_command, p, port_option))
                    port = std::stoi(p[1]);
                const std::string file = m[3].length() ? std::string(m[3]) : std::string(m[4]);
                try {
                    const std::vector<uint8_t> image = tftp_fetch(m[1], port, file);
                    const std::string digest = session_record::sha256_hex(image);
                    if (image.size() != step.served.value("size", std::size_t{0}) ||
                        digest != step.served.value("sha256", ""))
                        differ("the TFTP server served " + file + " with " +
                               std::to_string(image.size()) + " bytes (sha256 " + digest +
                               ") where the recording has " +
                               std::to_string(step.served.value("size", 0)) + " bytes (sha256 " +
                               step.served.value("sha256", "") + ")");
                } catch (const std::exception& e) {
                    if (step.served.value("result", "") == "complete")
                        differ(std::string("the Dante module could not fetch its image: ") +
                               e.what());
                }
                break;
            }
            case Step::Kind::Hangup:
                return;
            case Step::Kind::Silence:
                break;
        }
    }
    // The program ends the connection, as it did in the recording.
    while (!m_stop && reader.next() >= 0) {
    }
}

std::vector<uint8_t> tftp_fetch(const std::string& host, int port, const std::string& file) {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0)
        throw std::runtime_error("no UDP socket");
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &server.sin_addr) != 1)
        throw std::runtime_error("not an address: " + host);
    std::string request = std::string("\0\1", 2) + file + '\0' + "octet" + '\0';
    ::sendto(s.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server),
             sizeof server);
    std::vector<uint8_t> image;
    uint16_t expected = 1;
    uint8_t packet[516 + 16];
    for (;;) {
        if (!readable(s.fd, 3000))
            throw std::runtime_error("the TFTP server did not answer");
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(s.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 4)
            continue;
        const int opcode = packet[0] << 8 | packet[1];
        if (opcode == 5)
            throw std::runtime_error("TFTP error: " +
                                     std::string(reinterpret_cast<char*>(packet + 4),
                                                 strnlen(reinterpret_cast<char*>(packet + 4),
                                                         static_cast<std::size_t>(n - 4))));
        if (opcode != 3)
            continue;
        const uint16_t block = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
        const uint8_t ack[4] = {0, 4, packet[2], packet[3]};
        ::sendto(s.fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), length);
        if (block != expected)
            continue;
        image.insert(image.end(), packet + 4, packet + n);
        ++expected;
        if (n < 516)
            return image;
    }
}

}  // namespace lab_replay
