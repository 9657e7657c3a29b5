#pragma once
// The replaying mDNS responder: on loopback (224.0.0.251, port 5353) it
// answers the k-th question it hears with the answers the recording received
// after its k-th query (the last query's answers once they run out), sent
// to the asker as the recorded packets. Without recorded queries it does
// nothing.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace lab_replay {

class MdnsReplay {
public:
    // Throws std::runtime_error when the port cannot be had.
    explicit MdnsReplay(const std::vector<nlohmann::json>& lines, uint16_t port = 5353);
    ~MdnsReplay();
    MdnsReplay(const MdnsReplay&) = delete;
    MdnsReplay& operator=(const MdnsReplay&) = delete;

    int questions_answered() const { return m_answered; }

private:
    void run();

    std::vector<std::vector<std::vector<uint8_t>>> m_answers;  // per recorded query
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

}  // namespace lab_replay
