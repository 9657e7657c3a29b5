#include "lab/device/cli_peer.h"

namespace korvan::lab {
namespace {

constexpr std::size_t max_line = 256;  // longer input is cut, as on the device

// Starts at index 1 and keeps the length: {"id": turns into {widw: because a quote, 0x22, becomes
// 0x77.
std::string garble(std::string text) {
    // Line noise: every third byte damaged.
    for (std::size_t i = 1; i < text.size(); i += 3)
        text[i] = static_cast<char>(text[i] ^ 0x55);
    return text;
}

}  // namespace

CliPeer::CliPeer(CliOptions options) : m_state(std::make_shared<State>()) {
    // Needs no lock, as the worker starts only on the next line.
    m_state->options = std::move(options);
    m_thread = std::thread(worker, m_state);
}

CliPeer::~CliPeer() {
    {
        std::lock_guard lock(m_state->mutex);
        // The worker looks at stop before it takes a job, so answers still queued are dropped.
        m_state->stop = true;
        m_state->link.reset();
    }
    m_state->cv.notify_all();
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();  // released from inside a send of our own; the thread ends by itself
    else
        m_thread.join();
}

void CliPeer::set_options(CliOptions options) {
    std::lock_guard lock(m_state->mutex);
    m_state->options = std::move(options);
}

CliOptions CliPeer::options() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->options;
}

std::vector<std::string> CliPeer::commands() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->commands;
}

std::optional<d2xx_virtual::LineSettings> CliPeer::wire_settings() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->options.line;
}

void CliPeer::on_attach(std::shared_ptr<d2xx_virtual::HostLink> link) {
    std::lock_guard lock(m_state->mutex);
    m_state->link = std::move(link);
}

void CliPeer::on_detach() {
    std::lock_guard lock(m_state->mutex);
    m_state->link.reset();
    // Drops the answers not yet begun. A job the worker has already taken goes on with its own
    // copy of the link.
    m_state->jobs.clear();
}

void CliPeer::on_bytes(std::span<const uint8_t> bytes) {
    std::vector<std::string> lines;
    std::string echo;
    CliOptions options;
    {
        std::lock_guard lock(m_state->mutex);
        options = m_state->options;
        for (uint8_t b : bytes) {
            const char c = static_cast<char>(b);
            if (c == '\r' || c == '\n') {
                // CR LF, LF CR, CR and LF each end one line.
                if (m_state->last_terminator != 0 && m_state->last_terminator != c) {
                    m_state->last_terminator = 0;
                    continue;
                }
                m_state->last_terminator = c;
                lines.push_back(m_state->line);
                m_state->commands.push_back(m_state->line);
                m_state->line.clear();
                echo += options.line_end;
                continue;
            }
            m_state->last_terminator = 0;
            if (m_state->line.size() < max_line)
                m_state->line.push_back(c);
            echo.push_back(c);
        }
    }
    if (options.variant == CliVariant::silent)
        return;
    if (options.variant == CliVariant::echo && !echo.empty())
        queue({echo, {}, {}, {}});
    for (const auto& line : lines)
        run_line(line, options);
}

void CliPeer::run_line(const std::string& raw, const CliOptions& options) {
    // Surrounding blanks do not count.
    const auto first = raw.find_first_not_of(" \t");
    const std::string line = first == std::string::npos
                                 ? std::string()
                                 : raw.substr(first, raw.find_last_not_of(" \t") - first + 1);
    const std::string prompt = options.variant == CliVariant::no_prompt ? "" : options.prompt;
    Job job;
    if (line.empty()) {
        job.bytes = options.line_end + prompt;
    } else if (line == "id") {
        nlohmann::json record = options.id_record;
        if (options.id_source) {
            std::optional<nlohmann::json> from_device = options.id_source();
            if (!from_device)
                return;  // a controller without working firmware says nothing
            record = std::move(*from_device);
        }
        std::string answer =
            options.raw_answer ? *options.raw_answer : nlohmann::json{{"id", record}}.dump();
        if (options.variant == CliVariant::garbled)
            answer = garble(answer);
        if (options.endless_tail && !options.endless_tail->empty())
            job.endless_tail = options.endless_tail;
        else
            answer += options.line_end + prompt;
        job.bytes = answer;
        job.unplug_after = options.unplug_after;
    } else {
        job.bytes = "unknown command: " + line + options.line_end + prompt;
    }
    if (options.variant == CliVariant::slow)
        job.byte_delay = options.slow_byte_delay;
    queue(std::move(job));
}

void CliPeer::queue(Job job) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->jobs.push_back(std::move(job));
    }
    m_state->cv.notify_all();
}

// The tail of an endless answer, about as fast as 115200 baud carries it,
// until a command comes, the limit is reached or the peer stops (false).
bool CliPeer::send_endlessly(State& state, d2xx_virtual::HostLink& link, const std::string& tail) {
    constexpr std::size_t chunk = 115;  // 10 ms of the line
    std::string pending;
    for (std::size_t sent = 0; sent < ENDLESS_LIMIT; sent += chunk) {
        while (pending.size() < chunk)
            pending += tail;
        link.send(std::span(reinterpret_cast<const uint8_t*>(pending.data()), chunk));
        pending.erase(0, chunk);
        std::unique_lock lock(state.mutex);
        if (state.cv.wait_for(lock, std::chrono::milliseconds(10),
                              [&] { return state.stop || !state.jobs.empty(); }))
            return !state.stop;
    }
    return true;
}

// Answers go out on a thread of the device's own, as a real device's do.
void CliPeer::worker(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    while (true) {
        state->cv.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
        if (state->stop)
            return;
        Job job = std::move(state->jobs.front());
        state->jobs.pop_front();
        auto link = state->link;
        lock.unlock();
        if (link) {
            std::size_t limit = job.bytes.size();
            if (job.unplug_after)
                limit = std::min(limit, *job.unplug_after);
            const auto* data = reinterpret_cast<const uint8_t*>(job.bytes.data());
            if (job.byte_delay.count() > 0) {
                for (std::size_t i = 0; i < limit; ++i) {
                    link->send(std::span(data + i, 1));
                    lock.lock();
                    const bool stop =
                        state->cv.wait_for(lock, job.byte_delay, [&] { return state->stop; });
                    lock.unlock();
                    if (stop)
                        return;
                }
            } else {
                link->send(std::span(data, limit));
            }
            if (job.unplug_after)
                link->unplug_chip();
            else if (job.endless_tail && !send_endlessly(*state, *link, *job.endless_tail))
                return;
        }
        link.reset();
        lock.lock();
    }
}

}  // namespace korvan::lab
