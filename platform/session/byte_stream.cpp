/*
 * Compresses successive chunks of bytes into one zstd stream and unpacks such a stream once its
 * pieces are joined. The constructor sets up the zstd context; add and end both go through run,
 * which drives the compressor and collects its output. Once m_failed is set, by the set-up or by a
 * compressor error, run returns nothing more. The pieces must be joined in the order they were
 * returned, with the one from end last.
 */
#include "session/byte_stream.h"

#include <zstd.h>

#include <chrono>
#include <stdexcept>

namespace session_record {

namespace {
// 64 MiB: a whole FPGA image in bit-bang samples stays in sight.
constexpr int kWindowLog = 26;
}  // namespace

struct StreamEncoder::Context {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ~Context() { ZSTD_freeCCtx(cctx); }
};

StreamEncoder::StreamEncoder() : m_context(std::make_unique<Context>()) {
    if (!m_context->cctx ||
        ZSTD_isError(ZSTD_CCtx_setParameter(m_context->cctx, ZSTD_c_compressionLevel, 3)) ||
        ZSTD_isError(
            ZSTD_CCtx_setParameter(m_context->cctx, ZSTD_c_enableLongDistanceMatching, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(m_context->cctx, ZSTD_c_windowLog, kWindowLog)))
        m_failed = true;
}

StreamEncoder::~StreamEncoder() = default;

std::vector<uint8_t> StreamEncoder::add(std::span<const uint8_t> bytes) {
    const auto now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // m_flushed_at starts at 0, so the first call normally flushes. After a flush, a call 0.05 s
    // later only continues and one 0.12 s later flushes; no timer does it between calls.
    const bool flush = now - m_flushed_at >= 0.1;
    if (flush)
        m_flushed_at = now;
    return run(bytes, flush ? ZSTD_e_flush : ZSTD_e_continue);
}

std::vector<uint8_t> StreamEncoder::end() {
    return run({}, ZSTD_e_end);
}

std::vector<uint8_t> StreamEncoder::run(std::span<const uint8_t> bytes, int directive) {
    if (m_failed)
        return {};
    std::vector<uint8_t> out(ZSTD_compressBound(bytes.size()) + 256);
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    for (;;) {
        const std::size_t left = ZSTD_compressStream2(m_context->cctx, &o, &in,
                                                      static_cast<ZSTD_EndDirective>(directive));
        if (ZSTD_isError(left)) {
            m_failed = true;  // the stream is broken from here: nothing more goes into it
            return {};
        }
        // Continue is done once the input is taken, even if zstd holds output back; flush and end
        // are done only when zstd reports nothing left to write.
        const bool done = directive == ZSTD_e_continue ? in.pos == in.size : left == 0;
        if (done)
            break;
        if (o.pos == o.size) {
            // Growing can move the vector, so dst is set again; pos stays, and output goes on
            // where it stopped.
            out.resize(out.size() * 2);
            o.dst = out.data();
            o.size = out.size();
        }
    }
    out.resize(o.pos);
    return out;
}

std::vector<uint8_t> decompress_stream(const std::vector<uint8_t>& packed) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx)
        throw std::runtime_error("no zstd decoder");
    // A limit below the encoder's window would make the decoder refuse its streams.
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kWindowLog);
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buffer(1 << 20);
    ZSTD_inBuffer in{packed.data(), packed.size(), 0};
    for (;;) {
        ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
        const std::size_t r = ZSTD_decompressStream(dctx, &out, &in);
        if (ZSTD_isError(r)) {
            ZSTD_freeDCtx(dctx);
            throw std::runtime_error(std::string("damaged byte stream in the recording: ") +
                                     ZSTD_getErrorName(r));
        }
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + out.pos);
        if (bytes.size() > (std::size_t{1} << 31)) {
            ZSTD_freeDCtx(dctx);
            throw std::runtime_error("damaged byte stream in the recording (too long)");
        }
        // Used-up input alone does not end the loop, since the decoder may still hold output that
        // did not fit the buffer.
        if (out.pos == 0 && in.pos == in.size)
            break;
    }
    ZSTD_freeDCtx(dctx);
    return bytes;
}

}  // namespace session_record
