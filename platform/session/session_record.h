#pragma once
// Session recording: what a run said to and heard from the outside world
// (D2XX calls, the Dante module's telnet dialogue, what the TFTP server
// served, mDNS answers, the documents fetched), written as JSON lines into one
// gzip-compressed file. Format: README.md beside this file.
//
// The program installs one Recorder for the run (`--record FILE`); the hooks
// at the platform boundaries call `session_record::event`, which does nothing
// while no recorder is installed.
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace session_record {

inline constexpr const char* kFormat = "korvan-session";
inline constexpr int kVersion = 1;
// What stands in a recording for a secret (a password) that was said.
inline constexpr const char* kSecretMarker = "<secret>";

class Recorder {
public:
    // Opens `path` (truncated) and writes the header line: `header` with the
    // format name, version and start time added.
    Recorder(const std::filesystem::path& path, nlohmann::json header);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Writes one event; "t" (seconds since the start) is added.
    void write(nlohmann::json event);
    // Writes the closing "end" event and closes the file.
    void finish(nlohmann::json outcome);
    // Seconds since the recording started.
    double now() const;

private:
    void write_line(const nlohmann::json& line);

    std::mutex m_mutex;
    gzFile m_file = nullptr;
    std::chrono::steady_clock::time_point m_start;
};

// The recorder of this process while a run records, else null. Installed for
// the life of the object.
class Installed {
public:
    explicit Installed(Recorder& recorder);
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
};

bool active();
// Records an event when a recorder is installed; never throws.
void event(nlohmann::json event);
// Seconds since the installed recording started (0 without one).
double now();

// Secrets learnt during the run: every later recorded text has them replaced
// by the marker (`redact`). Text shorter than 3 characters is not taken.
void add_secret(const std::string& secret);
std::string redact(std::string text);

// Bytes as they stand in a recording: {"b": base64} for short runs, {"z":
// base64 of the zlib-compressed bytes} for longer ones, with "n" the length.
nlohmann::json encode_bytes(std::span<const uint8_t> bytes);
// The bytes of an encode_bytes object; throws std::runtime_error when damaged.
std::vector<uint8_t> decode_bytes(const nlohmann::json& value);

std::string base64(std::span<const uint8_t> bytes);
std::vector<uint8_t> unbase64(const std::string& text);
// Lower-case hexadecimal SHA-256 of `bytes`, and of a file (empty when unreadable).
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_file(const std::filesystem::path& path);

// Reads a whole recording: the header first. Throws std::runtime_error with
// a clear reason for a file that is not a recording, of another format
// version, or damaged.
std::vector<nlohmann::json> read_session(const std::filesystem::path& path);
// Writes `lines` (header first) as a recording (for tools and tests that
// derive one recording from another).
void write_session(const std::filesystem::path& path, const std::vector<nlohmann::json>& lines);

}  // namespace session_record
