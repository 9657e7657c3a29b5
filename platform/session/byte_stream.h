#pragma once
// One direction of one D2XX handle as a continuous zstd stream: each call's
// bytes are compressed with everything the handle moved before them in
// sight (a long window). Bit-bang programming repeats itself across
// megabytes (status polls, pages), which a compressor that starts afresh at
// every call cannot use. An event carries what the compressor gave out so
// far, which may belong to earlier events: the stream is flushed at least
// every tenth of a second (so a killed program loses no more) and ended when
// the handle closes. The reader joins a stream's pieces in the order of the
// events and takes each event's bytes from the result in that order.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace session_record {

class StreamEncoder {
public:
    StreamEncoder();
    ~StreamEncoder();
    StreamEncoder(const StreamEncoder&) = delete;
    StreamEncoder& operator=(const StreamEncoder&) = delete;
    // Takes `bytes`; returns what the compressor gives out now (empty when
    // it fails: see failed()).
    std::vector<uint8_t> add(std::span<const uint8_t> bytes);
    // Ends the stream: the rest of the compressed bytes.
    std::vector<uint8_t> end();
    bool failed() const { return m_failed; }

private:
    std::vector<uint8_t> run(std::span<const uint8_t> bytes, int directive);
    struct Context;
    std::unique_ptr<Context> m_context;
    bool m_failed = false;
    double m_flushed_at = 0;
};

// The whole of one stream from its joined pieces; as much as there is when
// it was cut short (a killed program). Throws std::runtime_error when damaged.
std::vector<uint8_t> decompress_stream(const std::vector<uint8_t>& packed);

}  // namespace session_record
