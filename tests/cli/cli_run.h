#pragma once
// korvan-update-lab run as a script runs it, for the command-line tests: no
// terminal, output into files, the lab devices inside the program, and the
// helpers that read what a run left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "flash/spi/bit_reverse.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvan::test::cli {

using nlohmann::json;

// The arguments as one line, for a table row's trace.
inline std::string command_line(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& arg : args)
        line += arg + " ";
    return line;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<json> json_lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(json::parse(line));  // every line must be JSON
    return lines;
}

// One run of the program with standard input from /dev/null (no terminal).
class CliRun {
public:
    // `piped_lines`: standard output is a pipe whose reader takes that many
    // lines and closes it (`| head -n N`); program_exit_code() tells how the
    // program itself ended.
    explicit CliRun(const std::vector<std::string>& args, int piped_lines = 0,
                    const std::map<std::string, std::string>& env = {}) {
        const std::string script =
            piped_lines
                ? "{ \"$0\" \"$@\" </dev/null; echo $? >\"$KORVAN_EXIT_FILE\"; } | head -n " +
                      std::to_string(piped_lines)
                : "exec \"$0\" \"$@\" </dev/null";
        std::vector<std::string> argv = {"/bin/sh", "-c", script, KORVAN_UPDATE_LAB};
        argv.insert(argv.end(), args.begin(), args.end());
        Subprocess::Options options;
        options.stdout_file = m_dir / "out";
        options.stderr_file = m_dir / "err";
        options.env = {{"HOME", m_dir.path().string()},
                       {"XDG_STATE_HOME", (m_dir / "state").string()},
                       {"XDG_CACHE_HOME", (m_dir / "cache").string()},
                       {"KORVAN_EXIT_FILE", (m_dir / "exit-code").string()}};
        for (const auto& [name, value] : env)
            options.env[name] = value;
        m_process = std::make_unique<Subprocess>(argv, options);
    }
    int wait() { return m_process->wait(std::chrono::seconds(240)); }
    int program_exit_code() const { return std::stoi(read_text(m_dir / "exit-code")); }
    std::string out() const { return read_text(m_dir / "out"); }
    std::string err() const { return read_text(m_dir / "err"); }
    std::vector<json> events() const { return json_lines(out()); }
    // Waits until an output line satisfies `match`.
    bool await(const std::function<bool(const json&)>& match) {
        return until([&] {
            std::istringstream in(out());
            for (std::string line; std::getline(in, line);) {
                const json event = json::parse(line, nullptr, false);
                if (!event.is_discarded() && match(event))
                    return true;
            }
            return false;
        });
    }
    // Waits until `done` while the program runs.
    bool until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until && m_process->running()) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The program may have ended just after what was awaited came.
        return done();
    }
    void interrupt(int signal = SIGINT) { ::kill(m_process->pid(), signal); }
    void kill() { ::kill(m_process->pid(), SIGKILL); }
    int pid() const { return m_process->pid(); }
    // The run's log file (the state folder below the run's HOME): an
    // update's, or the log that the commands which only look append to.
    std::string log() const {
        for (const char* name : {"korvan-update.log", "korvan-update-query.log"})
            for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir / "state"))
                if (entry.path().filename() == name)
                    return read_text(entry.path());
        return {};
    }

private:
    TempDir m_dir{"korvan-cli"};
    std::unique_ptr<Subprocess> m_process;
};

// The events of `kind`, in order.
inline std::vector<json> of_kind(const std::vector<json>& events, const std::string& kind) {
    std::vector<json> found;
    for (const json& event : events)
        if (event.value("event", "") == kind)
            found.push_back(event);
    return found;
}

#ifdef KORVAN_EVENTS_VALIDATOR
// Every line of each output keeps to the events' schema (python3-jsonschema).
inline void expect_valid(TempDir& dir, const std::vector<std::string>& outputs) {
    std::vector<std::string> validate = {"python3", KORVAN_EVENTS_VALIDATOR, KORVAN_EVENTS_SCHEMA};
    for (std::size_t i = 0; i < outputs.size(); ++i)
        validate.push_back(dir.write("run-" + std::to_string(i), outputs[i]).string());
    std::string faults;
    EXPECT_EQ(run_command(validate, &faults), 0) << faults;
}
#endif

inline json last_of(const std::vector<json>& events, const std::string& kind) {
    json last;
    for (const json& event : events)
        if (event.value("event", "") == kind)
            last = event;
    return last;
}

// A rack file pairing each of the lab's first `devices` USB devices with
// its own Dante module (device k's module announces korvan-dante-<k>.local).
inline std::filesystem::path lab_rack_file(const TempDir& dir, int devices) {
    json rack = {{"devices", json::array()}};
    for (int k = 1; k <= devices; ++k)
        rack["devices"].push_back({{"serial", "FT5KORV" + std::to_string(k)},
                                   {"module", "korvan-dante-" + std::to_string(k) + ".local"}});
    return dir.write("rack.json", rack.dump(2));
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> head(const std::vector<std::uint8_t>& bytes, std::size_t size) {
    return {bytes.begin(),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, bytes.size()))};
}

// The FPGA image as the lab device's flash holds it.
inline std::vector<std::uint8_t> fpga_image(const std::string& version) {
    auto fpga = read_bytes(korvan::lab::lab_files_dir() / ("fpga-" + version + ".bin"));
    spi_flash::reverse_bits(fpga.data(), fpga.size());  // the FPGA's bit order
    return fpga;
}

}  // namespace korvan::test::cli
