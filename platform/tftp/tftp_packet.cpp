/*
 * Translates between raw TFTP datagrams and typed values, without any socket or file access. A
 * read request goes through parse_request, which checks its shape, and then through negotiate,
 * which picks the values to run with and the list that make_oack can encode. The functions keep no
 * state between calls. Numbers travel high byte first.
 */
#include "tftp/tftp_packet.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace tftp {

namespace {

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative char values
    // other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads a NUL-terminated string starting at `pos`; nothing when no NUL follows.
std::optional<std::string> take_string(std::span<const uint8_t> packet, size_t& pos) {
    auto begin = packet.begin() + static_cast<long>(pos);
    auto nul = std::find(begin, packet.end(), uint8_t{0});
    // Without a NUL, pos stays where it was; otherwise it moves past the NUL, ready for the next
    // string.
    if (nul == packet.end())
        return std::nullopt;
    std::string text(begin, nul);
    pos = static_cast<size_t>(nul - packet.begin()) + 1;
    return text;
}

std::optional<uint64_t> to_number(const std::string& text) {
    uint64_t value = 0;
    // Any 19-digit number fits in 64 bits, so longer text is refused before parsing. from_chars
    // stops at the first non-digit, hence the check below that all of it was read: "512x" is no
    // number.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

void put16(std::vector<uint8_t>& out, uint16_t value) {
    // High byte first: block 258 goes out as the bytes 1 and 2.
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

Request parse_request(std::span<const uint8_t> packet) {
    // Two opcode bytes and the NULs of an empty name and an empty mode are the least a request can
    // hold.
    if (packet.size() < 4)
        throw RequestError(kIllegalOperation, "Malformed request");
    const uint16_t opcode = static_cast<uint16_t>(packet[0] << 8 | packet[1]);
    if (opcode != RRQ && opcode != WRQ)
        throw RequestError(kIllegalOperation, "Illegal TFTP operation");
    Request request;
    request.opcode = static_cast<Opcode>(opcode);
    size_t pos = 2;
    auto filename = take_string(packet, pos);
    auto mode = filename ? take_string(packet, pos) : std::nullopt;
    if (!filename || !mode)
        throw RequestError(kIllegalOperation, "Malformed request");
    if (filename->empty())
        throw RequestError(kFileNotFound, "File not found");
    request.filename = std::move(*filename);
    request.mode = lower(std::move(*mode));
    // Options are pairs that run to the packet's end, so a name without a value, or bytes without
    // a closing NUL, refuse the whole request.
    while (pos < packet.size()) {
        auto name = take_string(packet, pos);
        auto value = name ? take_string(packet, pos) : std::nullopt;
        if (!name || !value)
            throw RequestError(kIllegalOperation, "Malformed option list");
        request.options.emplace_back(lower(std::move(*name)), std::move(*value));
    }
    return request;
}

Negotiated negotiate(const Request& request, uint64_t file_size, uint16_t max_block_size,
                     int max_timeout_seconds) {
    Negotiated result;
    const uint64_t timeout_cap =
        static_cast<uint64_t>(std::clamp(max_timeout_seconds, 0, kMaxTimeoutOption));
    // Each flag is set only when a value is accepted, so the first valid one wins: with the
    // default limit, blksize 4 followed by blksize 1024 gives 1024, and a further blksize is
    // ignored.
    bool have_blksize = false, have_timeout = false, have_tsize = false;
    for (const auto& [name, value] : request.options) {
        auto number = to_number(value);
        if (!number)
            continue;
        if (name == "blksize" && !have_blksize && *number >= kMinBlockSize) {
            have_blksize = true;
            // Too large a size is lowered, not declined: 65500 asked with a limit of 1468 is
            // answered with 1468.
            result.block_size = static_cast<uint16_t>(std::min<uint64_t>(*number, max_block_size));
            result.accepted.emplace_back(name, std::to_string(result.block_size));
        } else if (name == "timeout" && !have_timeout && *number >= 1 && *number <= timeout_cap) {
            have_timeout = true;
            result.timeout_seconds = static_cast<int>(*number);
            result.accepted.emplace_back(name, value);
        } else if (name == "tsize" && !have_tsize) {
            have_tsize = true;
            result.accepted.emplace_back(name, std::to_string(file_size));
        }
    }
    return result;
}

std::vector<uint8_t> make_error(ErrorCode code, const std::string& message) {
    std::vector<uint8_t> out;
    put16(out, ERROR);
    put16(out, code);
    out.insert(out.end(), message.begin(), message.end());
    out.push_back(0);
    return out;
}

std::vector<uint8_t> make_oack(const std::vector<std::pair<std::string, std::string>>& options) {
    std::vector<uint8_t> out;
    put16(out, OACK);
    for (const auto& [name, value] : options) {
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
        out.insert(out.end(), value.begin(), value.end());
        out.push_back(0);
    }
    return out;
}

std::vector<uint8_t> make_data_header(uint16_t block) {
    std::vector<uint8_t> out;
    put16(out, DATA);
    put16(out, block);
    return out;
}

std::optional<uint16_t> parse_ack(std::span<const uint8_t> packet) {
    if (packet.size() < 4 || packet[0] != 0 || packet[1] != ACK)
        return std::nullopt;
    return static_cast<uint16_t>(packet[2] << 8 | packet[3]);
}

bool is_error(std::span<const uint8_t> packet) {
    return packet.size() >= 2 && packet[0] == 0 && packet[1] == ERROR;
}

std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // The backslash is escaped as well, so that a name holding the literal text \x0a cannot be
        // mistaken for an escaped line feed. Bytes from 0x80 up pass unchanged.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace tftp
