/*
 * Keeps a recording of a run as a gzip file of JSON lines, a header first and then events stamped
 * with the seconds since the start, and reads such files back. Callers anywhere in the process use
 * event, which passes the line to the Recorder that an Installed object has registered, or drops
 * it when there is none. Byte runs go into an event through encode_bytes and come out through
 * decode_bytes. The registered recorder and the set of secrets are shared by the whole process.
 */
#include "session/session_record.h"

#include <openssl/evp.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace session_record {

namespace {

// The one recording of the process, like the process-wide log: the hooks at
// the platform boundaries have no other way to reach it.
std::atomic<Recorder*> g_recorder{nullptr};
// Guards the set below; add_secret and redact hold it for their whole pass over the set.
std::mutex g_secrets_mutex;
std::set<std::string>& secrets() {
    static std::set<std::string> known;
    return known;
}

constexpr std::size_t kCompressFrom = 256;
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

Recorder::Recorder(const std::filesystem::path& path, nlohmann::json header)
    : m_start(std::chrono::steady_clock::now()) {
    m_file = gzopen(path.c_str(), "wb6");
    if (!m_file)
        throw std::runtime_error("cannot write the recording " + path.string());
    // These three keys replace any the caller put in the header. The header goes straight to
    // write_line, so unlike an event it has no "t".
    header["format"] = kFormat;
    header["version"] = kVersion;
    header["started"] = static_cast<std::int64_t>(std::time(nullptr));
    write_line(header);
}

Recorder::~Recorder() {
    std::lock_guard lock(m_mutex);
    // finish leaves m_file null, so the file is closed here only when finish was not called.
    if (m_file)
        gzclose(m_file);
}

double Recorder::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void Recorder::write(nlohmann::json event) {
    // Cuts the time to whole microseconds, which keeps the number short in the file: 1.2345678 s
    // becomes 1234567 and is stored as 1.234567.
    event["t"] = static_cast<double>(static_cast<std::int64_t>(now() * 1e6)) / 1e6;
    write_line(event);
}

void Recorder::finish(nlohmann::json outcome) {
    outcome["k"] = "end";
    // This has to come before the lock, because write_line takes the same mutex. With m_file null
    // afterwards, later events are dropped without an error.
    write(std::move(outcome));
    std::lock_guard lock(m_mutex);
    if (m_file)
        gzclose(m_file);
    m_file = nullptr;
}

void Recorder::write_line(const nlohmann::json& line) {
    // The indent of -1 keeps the object on one line, and line breaks inside strings are escaped,
    // so a newline in the file always ends a record. Invalid UTF-8 is replaced instead of making
    // dump throw.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(m_mutex);
    if (m_file)
        gzwrite(m_file, text.data(), static_cast<unsigned>(text.size()));
}

Installed::Installed(Recorder& recorder) {
    // Only the address is kept, so the recorder must outlive this object. The destructor sets null
    // and does not bring back a recorder installed earlier: do not nest them.
    g_recorder = &recorder;
}
Installed::~Installed() {
    g_recorder = nullptr;
}

bool active() {
    return g_recorder.load() != nullptr;
}

void event(nlohmann::json event) {
    // The pointer is loaded once, so the test and the call use the same value.
    if (Recorder* recorder = g_recorder.load()) {
        try {
            recorder->write(std::move(event));
        } catch (...) {
            // A recording never stops the run it records.
        }
    }
}

double now() {
    const Recorder* recorder = g_recorder.load();
    return recorder ? recorder->now() : 0.0;
}

void add_secret(const std::string& secret) {
    // Strings under three bytes are not registered, so redact leaves them as they are.
    if (secret.size() < 3)
        return;
    std::lock_guard lock(g_secrets_mutex);
    secrets().insert(secret);
}

std::string redact(std::string text) {
    std::lock_guard lock(g_secrets_mutex);
    for (const std::string& secret : secrets())
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at))
            text.replace(at, secret.size(), kSecretMarker);
    return text;
}

std::string base64(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for runs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v =
            (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += kAlphabet[(v >> s) & 63];
    }
    // One or two bytes are left over. The single byte 0x01 gives v = 0x010000, whose top two
    // groups are 0 and 16, so the text is "AQ==".
    if (i < bytes.size()) {
        uint32_t v = uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size())
            v |= uint32_t{bytes[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<uint8_t> unbase64(const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=')
            break;
        // The length of 64 keeps the terminating zero of kAlphabet out of the search.
        const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
        if (!at)
            throw std::runtime_error("damaged base64 in the recording");
        acc = (acc << 6) | static_cast<uint32_t>(at - kAlphabet);
        bits += 6;
        // A byte is taken as soon as eight bits are there. For "AQ==", A gives 0 and Q gives 16,
        // making 12 bits; 16 >> 4 is the byte 1, and the 4 padding bits left are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

namespace {

std::vector<uint8_t> deflated(std::span<const uint8_t> bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<uint8_t> packed(size);
    // An empty result can only mean failure, since even empty input packs to a few bytes.
    // compress2 lowers size from the upper bound to the real length.
    if (compress2(packed.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 6) != Z_OK)
        return {};
    packed.resize(size);
    return packed;
}

std::vector<uint8_t> inflated(const std::vector<uint8_t>& packed, std::size_t n) {
    std::vector<uint8_t> bytes(n);
    // uncompress fails when the data needs more than n bytes, and the comparison with n catches
    // data that ends early, so the result is exactly n bytes long.
    uLongf size = static_cast<uLongf>(n);
    if (n > (std::size_t{1} << 30) ||
        uncompress(bytes.data(), &size, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
        size != n)
        throw std::runtime_error("damaged compressed byte run in the recording");
    return bytes;
}

// Bit-bang samples change a pin or two at a time: bit k of every sample, side
// by side, makes long runs a byte-wise compressor can use (a clock pin
// becomes 0x55 bytes), where the samples themselves cost it a bit each.
std::size_t plane_size(std::size_t n) {
    // Rounds up to whole bytes: 9 samples need 2 bytes per plane, 16 for all eight.
    return (n + 7) / 8;
}

std::vector<uint8_t> to_planes(std::span<const uint8_t> bytes) {
    // Plane 0 comes first, and sample i sits in byte i / 8, bit i % 8 of each plane. With 16
    // samples, bit 3 of sample 10 goes to byte 3 * 2 + 1 = 7, as bit 2.
    const std::size_t plane = plane_size(bytes.size());
    std::vector<uint8_t> planes(plane * 8, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        for (int bit = 0; bit < 8; ++bit)
            if (bytes[i] & (1u << bit))
                planes[static_cast<std::size_t>(bit) * plane + i / 8] |=
                    static_cast<uint8_t>(1u << (i % 8));
    return planes;
}

std::vector<uint8_t> from_planes(const std::vector<uint8_t>& planes, std::size_t n) {
    // planes must hold plane_size(n) * 8 bytes, which decode_bytes ensures. The count n has to be
    // passed in, because 9 to 16 samples all give the same size.
    const std::size_t plane = plane_size(n);
    std::vector<uint8_t> bytes(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (int bit = 0; bit < 8; ++bit)
            if (planes[static_cast<std::size_t>(bit) * plane + i / 8] & (1u << (i % 8)))
                bytes[i] |= static_cast<uint8_t>(1u << bit);
    return bytes;
}

}  // namespace

nlohmann::json encode_bytes(std::span<const uint8_t> bytes) {
    // Beside the length "n", exactly one key tells decode_bytes the form: "b" is plain base64, "z"
    // deflated, "p" deflated bit planes. Runs of 256 bytes or more are packed both ways and the
    // smaller wins, "z" on a tie.
    nlohmann::json out = {{"n", bytes.size()}};
    if (bytes.size() < kCompressFrom) {
        out["b"] = base64(bytes);
        return out;
    }
    const std::vector<uint8_t> plain = deflated(bytes);
    const std::vector<uint8_t> planes = deflated(to_planes(bytes));
    if (plain.empty() && planes.empty())
        out["b"] = base64(bytes);
    else if (!planes.empty() && (plain.empty() || planes.size() < plain.size()))
        out["p"] = base64(planes);
    else
        out["z"] = base64(plain);
    return out;
}

std::vector<uint8_t> decode_bytes(const nlohmann::json& value) {
    if (!value.is_object() || !value.contains("n") || !value["n"].is_number_integer() ||
        value["n"].get<std::int64_t>() < 0)
        throw std::runtime_error("damaged byte run in the recording");
    const std::size_t n = value["n"].get<std::size_t>();
    if (value.contains("b") && value["b"].is_string()) {
        std::vector<uint8_t> bytes = unbase64(value["b"].get<std::string>());
        if (bytes.size() != n)
            throw std::runtime_error("damaged byte run in the recording");
        return bytes;
    }
    if (value.contains("z") && value["z"].is_string())
        return inflated(unbase64(value["z"].get<std::string>()), n);
    // The planes are inflated to their padded size, so 9 samples ask for 16 bytes, and from_planes
    // cuts that back to n. A larger n than the limit falls through to the error at the end.
    if (value.contains("p") && value["p"].is_string() && n <= (std::size_t{1} << 30))
        return from_planes(inflated(unbase64(value["p"].get<std::string>()), plane_size(n) * 8), n);
    if (value.contains("s"))
        throw std::runtime_error(
            "a byte run of a stream: it is read with the events before it (lab/replay)");
    throw std::runtime_error("damaged byte run in the recording");
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Failure gives an empty string, while empty input still has a digest of 64 characters.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string sha256_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    return sha256_hex(bytes);
}

std::vector<nlohmann::json> read_session(const std::filesystem::path& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file)
        throw std::runtime_error("cannot read the recording " + path.string());
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const int got = gzread(file, buffer, sizeof buffer);
        if (got < 0) {
            gzclose(file);
            throw std::runtime_error(path.string() + " is damaged (not a complete gzip stream)");
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    gzclose(file);
    std::vector<nlohmann::json> lines;
    std::size_t start = 0;
    std::size_t number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts; start then passes the end of the text and
        // the loop stops.
        if (end == std::string::npos)
            end = text.size();
        // Counted before empty lines are skipped, so the number in an error is the real line of
        // the unpacked text.
        ++number;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        // With exceptions off, bad JSON comes back as a discarded value, and the error below can
        // name the path and line.
        nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_discarded() || !value.is_object())
            throw std::runtime_error(path.string() + ": line " + std::to_string(number) +
                                     " is not a JSON object");
        lines.push_back(std::move(value));
    }
    // The first line that is not empty has to be the header. The format is checked before the
    // version, which only means something for this format, and only an equal version is accepted.
    if (lines.empty() || lines.front().value("format", "") != kFormat)
        throw std::runtime_error(path.string() + " is not a " + kFormat + " recording");
    if (lines.front().value("version", 0) != kVersion)
        throw std::runtime_error(path.string() + " is a recording of format version " +
                                 lines.front().value("version", nlohmann::json()).dump() +
                                 "; this program reads version " + std::to_string(kVersion));
    return lines;
}

void write_session(const std::filesystem::path& path, const std::vector<nlohmann::json>& lines) {
    gzFile file = gzopen(path.c_str(), "wb6");
    if (!file)
        throw std::runtime_error("cannot write the recording " + path.string());
    // The lines are written as given, with no time or header added, so the first must already be a
    // header that read_session accepts.
    for (const nlohmann::json& line : lines) {
        const std::string text = line.dump() + "\n";
        gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
    }
    // zlib buffers its output, so a write error such as a full disk may show only when closing
    // flushes the rest.
    if (gzclose(file) != Z_OK)
        throw std::runtime_error("cannot write the recording " + path.string());
}

}  // namespace session_record
