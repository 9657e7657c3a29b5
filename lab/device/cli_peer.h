#pragma once
// The command line of a Korvan device on interface A of its FTDI chip: a UART
// at 115200 8N1 that answers "id" with {"id": <identification record>}, a line
// end and a prompt such as "CLI>". Variants let a test play the ways a real
// device can misbehave.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab/d2xx_virtual/peers.h"

namespace korvan::lab {

enum class CliVariant {
    normal,
    silent,     // takes everything, answers nothing
    slow,       // answers, one byte every slow_byte_delay
    echo,       // echoes what it receives, as a terminal does, before answering
    no_prompt,  // answers without the prompt
    garbled,    // answers with bytes damaged on the way
};

struct CliOptions {
    nlohmann::json id_record = {{"model", "korvan-demo"},
                                {"fpga", {{"hw", "1"}, {"fw", "1.0.0"}}},
                                {"web", {{"fw", "1.0.0"}}}};
    std::string prompt = "CLI>";
    std::string line_end = "\r\n";
    CliVariant variant = CliVariant::normal;
    d2xx_virtual::LineSettings line = d2xx_virtual::line_8n1();
    std::chrono::milliseconds slow_byte_delay{2};
    // When set, the whole answer to "id" is this text (then line end and prompt).
    std::optional<std::string> raw_answer;
    // When set, the answer to "id" never ends: after its text (raw_answer or
    // the record's) the device goes on sending this text over and over at
    // the line's pace, never a line end or prompt, until the next command
    // arrives (and at most ENDLESS_LIMIT bytes, far more than any reader
    // waits for).
    std::optional<std::string> endless_tail;
    // When set, the device is pulled off the bus after sending this many bytes
    // of its answer to "id".
    std::optional<std::size_t> unplug_after;
    // When set, asked at every "id" for the identification record instead of
    // id_record; none means the controller cannot answer and stays silent.
    std::function<std::optional<nlohmann::json>()> id_source;
};

class CliPeer : public d2xx_virtual::BytePeer {
public:
    static constexpr std::size_t ENDLESS_LIMIT = 1 << 20;

    explicit CliPeer(CliOptions options = {});
    ~CliPeer() override;
    CliPeer(const CliPeer&) = delete;
    CliPeer& operator=(const CliPeer&) = delete;

    // Changes take effect with the next command.
    void set_options(CliOptions options);
    CliOptions options() const;
    // Every command line received so far (without line ends).
    std::vector<std::string> commands() const;

    std::optional<d2xx_virtual::LineSettings> wire_settings() const override;
    void on_attach(std::shared_ptr<d2xx_virtual::HostLink> link) override;
    void on_detach() override;
    void on_bytes(std::span<const uint8_t> bytes) override;

private:
    struct Job {
        std::string bytes;
        std::chrono::milliseconds byte_delay{0};
        std::optional<std::size_t> unplug_after;
        std::optional<std::string> endless_tail;
    };
    // Shared with the answering thread, so that the thread never touches a
    // destroyed peer even if the peer happens to be destroyed on it.
    struct State {
        mutable std::mutex mutex;
        std::condition_variable cv;
        CliOptions options;
        std::shared_ptr<d2xx_virtual::HostLink> link;
        std::string line;
        char last_terminator = 0;
        std::vector<std::string> commands;
        std::deque<Job> jobs;
        bool stop = false;
    };
    void run_line(const std::string& line, const CliOptions& options);
    void queue(Job job);
    static void worker(std::shared_ptr<State> state);
    static bool send_endlessly(State& state, d2xx_virtual::HostLink& link, const std::string& tail);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}  // namespace korvan::lab
