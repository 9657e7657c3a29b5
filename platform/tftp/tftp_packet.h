#pragma once
// TFTP packets (RFC 1350) and the option extension (RFC 2347) with the
// options blksize (RFC 2348), tsize and timeout (RFC 2349).
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tftp {

enum Opcode : uint16_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5, OACK = 6 };

enum ErrorCode : uint16_t {
    kNotDefined = 0,
    kFileNotFound = 1,
    kAccessViolation = 2,
    kDiskFull = 3,
    kIllegalOperation = 4,
    kUnknownTransferId = 5,
    kFileExists = 6,
    kNoSuchUser = 7,
    kOptionRefused = 8,
};

// A request that cannot be served; `code` and the text go back in an ERROR packet.
class RequestError : public std::runtime_error {
public:
    RequestError(ErrorCode code, const std::string& message)
        : std::runtime_error(message), m_code(code) {}
    ErrorCode code() const { return m_code; }

private:
    ErrorCode m_code;
};

struct Request {
    Opcode opcode = RRQ;
    std::string filename;
    std::string mode;  // lower case
    // Options in the order received, names in lower case.
    std::vector<std::pair<std::string, std::string>> options;
};

// Decodes an RRQ or WRQ; throws RequestError for anything else or anything malformed.
Request parse_request(std::span<const uint8_t> packet);

constexpr uint16_t kDefaultBlockSize = 512;
constexpr uint16_t kMinBlockSize = 8;
constexpr uint16_t kMaxBlockSize = 65464;

// What a transfer runs with after the options of a read request.
struct Negotiated {
    uint16_t block_size = kDefaultBlockSize;
    int timeout_seconds = 0;  // 0: the server's default
    // The options to acknowledge in an OACK (empty: answer with DATA at once).
    std::vector<std::pair<std::string, std::string>> accepted;
};

constexpr int kMaxTimeoutOption = 255;

// Accepts blksize (capped to what the server allows), timeout (1 up to
// `max_timeout_seconds`, at most 255) and tsize (answered with `file_size`);
// ignores other or invalid options. A timeout above the cap is declined (left
// out of the OACK), since the acknowledged value must be the one asked for.
Negotiated negotiate(const Request& request, uint64_t file_size,
                     uint16_t max_block_size = kMaxBlockSize,
                     int max_timeout_seconds = kMaxTimeoutOption);

std::vector<uint8_t> make_error(ErrorCode code, const std::string& message);
std::vector<uint8_t> make_oack(const std::vector<std::pair<std::string, std::string>>& options);
// DATA header for `block`; the payload is appended by the caller.
std::vector<uint8_t> make_data_header(uint16_t block);

// The block number of an ACK packet, or nothing when the packet is not an ACK.
std::optional<uint16_t> parse_ack(std::span<const uint8_t> packet);
// Whether the packet is an ERROR packet.
bool is_error(std::span<const uint8_t> packet);

// Text from the network made safe to print on one line.
std::string printable(const std::string& text);

}  // namespace tftp
