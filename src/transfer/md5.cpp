/*
 * Computes MD5 digests, piece by piece or over a whole file. Input of any length goes through
 * update, which hands complete 64-byte blocks to transform and keeps the unfinished tail in
 * m_buffer; how full that buffer is follows from the bit count in m_count, so the two must change
 * together. Closing the message sends the padding and the length through update as well, then
 * spells out m_state as hexadecimal text. An object serves one message, since nothing sets the
 * state back to its start.
 */
#include "transfer/md5.h"

#include <algorithm>
#include <cstring>

#include "transfer/file_blocks.h"

namespace {

// s must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value. The rounds below use 4 to 23. For example, 0x80000001 rotated by 4 gives
// 0x00000018.
inline std::uint32_t rotl(std::uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// Little-endian word load that works on any host and any alignment.
inline std::uint32_t load_le(const unsigned char* p) {
    // Each byte is widened before its shift, because a plain byte is promoted to int, where 0x80
    // or more shifted by 24 would reach the sign bit. Bytes 01 02 03 04 give 0x04030201.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// The inverse of load_le: 0x04030201 is stored as 01 02 03 04, whatever the host's byte order.
inline void store_le(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The four auxiliary functions of the RFC. F in a form with one operation
// less; G's two terms never share a bit, so adding them equals or-ing them
// and lets the processor overlap the two.
inline std::uint32_t f(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // Bit by bit, x chooses: where it is 1 the two z cancel out and y remains, where it is 0 the
    // result is z.
    return z ^ (x & (y ^ z));
}
inline std::uint32_t g(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // The same kind of choice with z as the selector: x where z is 1, y where it is 0.
    return y ^ (z & (x ^ y));
}
inline std::uint32_t h(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return x ^ y ^ z;
}
inline std::uint32_t i(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return y ^ (x | ~z);
}

// One step: a becomes b + rotl(a + fn(b, c, d) + x + ac, s), modulo 2^32. It expands to two
// statements and assigns to its a argument, so that must be a variable, and the macro cannot be
// the unbraced body of an if or a loop.
#define KORVAN_MD5_STEP(fn, a, b, c, d, x, s, ac) \
    a += fn(b, c, d) + (x) + std::uint32_t(ac);   \
    a = rotl(a, s) + b

}  // namespace

MD5::MD5() : m_state{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u} {}

void MD5::transform(const unsigned char* block) {
    std::uint32_t x[16];
    for (int k = 0; k < 16; ++k)
        x[k] = load_le(block + 4 * k);
    std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];

    // Round 1
    KORVAN_MD5_STEP(f, a, b, c, d, x[0], 7, 0xd76aa478);
    // The four names move round by one place per step, so the word just written is the b argument
    // of the next step. The steps therefore depend on each other and cannot be reordered.
    KORVAN_MD5_STEP(f, d, a, b, c, x[1], 12, 0xe8c7b756);
    KORVAN_MD5_STEP(f, c, d, a, b, x[2], 17, 0x242070db);
    KORVAN_MD5_STEP(f, b, c, d, a, x[3], 22, 0xc1bdceee);
    KORVAN_MD5_STEP(f, a, b, c, d, x[4], 7, 0xf57c0faf);
    KORVAN_MD5_STEP(f, d, a, b, c, x[5], 12, 0x4787c62a);
    KORVAN_MD5_STEP(f, c, d, a, b, x[6], 17, 0xa8304613);
    KORVAN_MD5_STEP(f, b, c, d, a, x[7], 22, 0xfd469501);
    KORVAN_MD5_STEP(f, a, b, c, d, x[8], 7, 0x698098d8);
    KORVAN_MD5_STEP(f, d, a, b, c, x[9], 12, 0x8b44f7af);
    KORVAN_MD5_STEP(f, c, d, a, b, x[10], 17, 0xffff5bb1);
    KORVAN_MD5_STEP(f, b, c, d, a, x[11], 22, 0x895cd7be);
    KORVAN_MD5_STEP(f, a, b, c, d, x[12], 7, 0x6b901122);
    KORVAN_MD5_STEP(f, d, a, b, c, x[13], 12, 0xfd987193);
    KORVAN_MD5_STEP(f, c, d, a, b, x[14], 17, 0xa679438e);
    KORVAN_MD5_STEP(f, b, c, d, a, x[15], 22, 0x49b40821);

    // Round 2
    KORVAN_MD5_STEP(g, a, b, c, d, x[1], 5, 0xf61e2562);
    // This round takes the message words five apart, modulo 16, starting at 1: 1, 6, 11, 0, 5 and
    // so on.
    KORVAN_MD5_STEP(g, d, a, b, c, x[6], 9, 0xc040b340);
    KORVAN_MD5_STEP(g, c, d, a, b, x[11], 14, 0x265e5a51);
    KORVAN_MD5_STEP(g, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    KORVAN_MD5_STEP(g, a, b, c, d, x[5], 5, 0xd62f105d);
    KORVAN_MD5_STEP(g, d, a, b, c, x[10], 9, 0x02441453);
    KORVAN_MD5_STEP(g, c, d, a, b, x[15], 14, 0xd8a1e681);
    KORVAN_MD5_STEP(g, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    KORVAN_MD5_STEP(g, a, b, c, d, x[9], 5, 0x21e1cde6);
    KORVAN_MD5_STEP(g, d, a, b, c, x[14], 9, 0xc33707d6);
    KORVAN_MD5_STEP(g, c, d, a, b, x[3], 14, 0xf4d50d87);
    KORVAN_MD5_STEP(g, b, c, d, a, x[8], 20, 0x455a14ed);
    KORVAN_MD5_STEP(g, a, b, c, d, x[13], 5, 0xa9e3e905);
    KORVAN_MD5_STEP(g, d, a, b, c, x[2], 9, 0xfcefa3f8);
    KORVAN_MD5_STEP(g, c, d, a, b, x[7], 14, 0x676f02d9);
    KORVAN_MD5_STEP(g, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Round 3
    KORVAN_MD5_STEP(h, a, b, c, d, x[5], 4, 0xfffa3942);
    // Here the words are three apart, starting at 5: 5, 8, 11, 14, 1 and so on.
    KORVAN_MD5_STEP(h, d, a, b, c, x[8], 11, 0x8771f681);
    KORVAN_MD5_STEP(h, c, d, a, b, x[11], 16, 0x6d9d6122);
    KORVAN_MD5_STEP(h, b, c, d, a, x[14], 23, 0xfde5380c);
    KORVAN_MD5_STEP(h, a, b, c, d, x[1], 4, 0xa4beea44);
    KORVAN_MD5_STEP(h, d, a, b, c, x[4], 11, 0x4bdecfa9);
    KORVAN_MD5_STEP(h, c, d, a, b, x[7], 16, 0xf6bb4b60);
    KORVAN_MD5_STEP(h, b, c, d, a, x[10], 23, 0xbebfbc70);
    KORVAN_MD5_STEP(h, a, b, c, d, x[13], 4, 0x289b7ec6);
    KORVAN_MD5_STEP(h, d, a, b, c, x[0], 11, 0xeaa127fa);
    KORVAN_MD5_STEP(h, c, d, a, b, x[3], 16, 0xd4ef3085);
    KORVAN_MD5_STEP(h, b, c, d, a, x[6], 23, 0x04881d05);
    KORVAN_MD5_STEP(h, a, b, c, d, x[9], 4, 0xd9d4d039);
    KORVAN_MD5_STEP(h, d, a, b, c, x[12], 11, 0xe6db99e5);
    KORVAN_MD5_STEP(h, c, d, a, b, x[15], 16, 0x1fa27cf8);
    KORVAN_MD5_STEP(h, b, c, d, a, x[2], 23, 0xc4ac5665);

    // Round 4
    KORVAN_MD5_STEP(i, a, b, c, d, x[0], 6, 0xf4292244);
    // Here the words are seven apart, starting at 0: 0, 7, 14, 5, 12 and so on.
    KORVAN_MD5_STEP(i, d, a, b, c, x[7], 10, 0x432aff97);
    KORVAN_MD5_STEP(i, c, d, a, b, x[14], 15, 0xab9423a7);
    KORVAN_MD5_STEP(i, b, c, d, a, x[5], 21, 0xfc93a039);
    KORVAN_MD5_STEP(i, a, b, c, d, x[12], 6, 0x655b59c3);
    KORVAN_MD5_STEP(i, d, a, b, c, x[3], 10, 0x8f0ccc92);
    KORVAN_MD5_STEP(i, c, d, a, b, x[10], 15, 0xffeff47d);
    KORVAN_MD5_STEP(i, b, c, d, a, x[1], 21, 0x85845dd1);
    KORVAN_MD5_STEP(i, a, b, c, d, x[8], 6, 0x6fa87e4f);
    KORVAN_MD5_STEP(i, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    KORVAN_MD5_STEP(i, c, d, a, b, x[6], 15, 0xa3014314);
    KORVAN_MD5_STEP(i, b, c, d, a, x[13], 21, 0x4e0811a1);
    KORVAN_MD5_STEP(i, a, b, c, d, x[4], 6, 0xf7537e82);
    KORVAN_MD5_STEP(i, d, a, b, c, x[11], 10, 0xbd3af235);
    KORVAN_MD5_STEP(i, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    KORVAN_MD5_STEP(i, b, c, d, a, x[9], 21, 0xeb86d391);

    // Adding to the state from before the block, instead of replacing it, keeps the rounds from
    // being simply run backwards.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

#undef KORVAN_MD5_STEP

void MD5::update(const void* data, std::size_t size) {
    auto input = static_cast<const unsigned char*>(data);
    // Bytes waiting in m_buffer, taken from the count before it grows below. After 100 bytes the
    // count is 800 bits, and 100 modulo 64 leaves 36 waiting.
    std::size_t used = (m_count[0] >> 3) & 0x3f;

    // The bit count is kept modulo 2^64 as the RFC asks.
    const std::uint64_t bits =
        (std::uint64_t(m_count[1]) << 32 | m_count[0]) + (std::uint64_t(size) << 3);
    m_count[0] = static_cast<std::uint32_t>(bits);
    m_count[1] = static_cast<std::uint32_t>(bits >> 32);

    if (used) {
        // With 60 bytes waiting and 10 coming in, 4 complete the block and the other 6 go on to
        // the code below.
        const std::size_t take = std::min(size, 64 - used);
        std::memcpy(m_buffer.data() + used, input, take);
        input += take;
        size -= take;
        if (used + take < 64)
            return;
        transform(m_buffer.data());
    }
    // Whole blocks straight from the caller's memory, without a copy.
    for (; size >= 64; input += 64, size -= 64)
        transform(input);
    // The buffer holds nothing pending here, so the tail starts at offset 0, and the next call
    // finds its end from m_count.
    if (size)
        std::memcpy(m_buffer.data(), input, size);
}

std::string MD5::final() {
    unsigned char length[8];
    // The length has to be saved before the padding goes in, because update counts the padding
    // bytes too.
    store_le(length, m_count[0]);
    store_le(length + 4, m_count[1]);

    // Pad to 56 bytes modulo 64: one 0x80 byte, then zeros.
    static const unsigned char padding[64] = {0x80};
    const std::size_t used = (m_count[0] >> 3) & 0x3f;
    // The 8 length bytes must end a block. With 3 bytes waiting, 53 of padding reach 56; with 56
    // waiting there is no room left, so 64 are added and the length closes the following block.
    // The result is 1 to 64, which the table covers.
    const std::size_t pad = used < 56 ? 56 - used : 120 - used;
    update(padding, pad);
    update(length, 8);

    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    // Words go out low byte first, but each byte high digit first: a word 0x67452301 reads
    // "01234567".
    for (std::uint32_t word : m_state) {
        unsigned char bytes[4];
        store_le(bytes, word);
        for (unsigned char byte : bytes) {
            text += digits[byte >> 4];
            text += digits[byte & 0x0f];
        }
    }
    return text;
}

std::string md5_file(const std::filesystem::path& path) {
    MD5 md5;
    read_file_blocks(path,
                     [&](const unsigned char* data, std::size_t size) { md5.update(data, size); });
    return md5.final();
}
