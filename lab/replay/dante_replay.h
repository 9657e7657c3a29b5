#pragma once
// The replaying Dante module: a telnet peer on loopback that plays the
// module's side of each recorded telnet connection, one accepted connection
// per recorded one. It waits for what the program sent in the recording
// (any line where the recording has the password's marker) and then says
// what the module said; after a netflash command it fetches the image from
// the program's TFTP server, as the recorded module did, and compares its
// size and digest with what the recording says was served.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace lab_replay {

class DanteReplay {
public:
    // Takes the "telnet" and "tftp" events of `lines` and listens on a free
    // loopback port (the catalog of the replaying program names it). Throws
    // std::runtime_error when no port can be had. Without recorded
    // connections it does nothing.
    explicit DanteReplay(const std::vector<nlohmann::json>& lines);
    ~DanteReplay();
    DanteReplay(const DanteReplay&) = delete;
    DanteReplay& operator=(const DanteReplay&) = delete;

    // Where the program's dialogue left the recording, as sentences.
    std::vector<std::string> differences() const;
    // The port it listens on; 0 without recorded connections.
    int port() const { return m_port; }

    struct Step {
        enum class Kind { Say, Expect, Fetch, Hangup, Silence } kind;
        std::string text;
        nlohmann::json served;  // Fetch: the recorded "tftp" event
    };

private:
    void serve();
    void play(int socket, const std::vector<Step>& steps);
    void differ(const std::string& text);

    std::vector<std::vector<Step>> m_connections;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_differences;
    std::thread m_thread;
};

// Fetches `file` from a TFTP server (octet mode, 512-byte blocks); the bytes,
// or throws std::runtime_error.
std::vector<uint8_t> tftp_fetch(const std::string& host, int port, const std::string& file);

}  // namespace lab_replay
