#pragma once
// Our mDNS/DNS-SD querier (RFC 6762, RFC 6763). It asks for the instances of
// one service and reports every resource record of every reply as one line of
// text through a process-wide log sink.
#include <cstdint>
#include <functional>
#include <string>

namespace mdns_cpp {

class Logger {
public:
    using Sink = std::function<void(const std::string&)>;

    // Replaces the process-wide sink; an empty function restores the default,
    // which writes each line to standard output.
    static void setLoggerSink(Sink sink);

    // Hands one line (ending with "\n") to the sink.
    static void log(const std::string& line);
};

class mDNS {
public:
    mDNS() = default;
    ~mDNS() = default;
    mDNS(const mDNS&) = delete;
    mDNS& operator=(const mDNS&) = delete;

    // Sends a PTR question for `service` on every multicast-capable interface
    // (IPv4 224.0.0.251 and IPv6 ff02::fb, port 5353), logs every record of
    // every reply and returns once no reply has come for `timeout_ms` (and at
    // the latest after kMaxQueryFactor times that). Throws std::runtime_error
    // "Failed to open any client sockets" when no socket could be opened.
    void executeQuery(const std::string& service, int timeout_ms = 2000);

    // The port the questions go to; only tests change it.
    void setQueryPort(uint16_t port) { m_port = port; }

    static constexpr int kMaxQueryFactor = 5;

private:
    uint16_t m_port = 5353;
};

}  // namespace mdns_cpp
