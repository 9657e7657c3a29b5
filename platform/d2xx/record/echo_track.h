#pragma once
// In synchronous bit-bang every written sample comes back as a read sample:
// the pins as the previous sample left them, the inputs besides. A recording
// keeps each such read XORed with that echo, which leaves little more than
// the input pins, and the replay undoes it with the same track. Both sides
// feed the track the same calls in the same order, so the result is exact
// whatever the chip really did (a read that does not line up with the
// writes only compresses worse).
#include <cstdint>
#include <span>
#include <vector>

namespace d2xx_record {

class EchoTrack {
public:
    bool sync() const { return m_sync; }
    void bit_mode(unsigned mode) {
        m_sync = mode == 0x04;  // FT_BITMODE_SYNC_BITBANG
        restart();
    }
    void purge() { restart(); }
    void wrote(std::span<const uint8_t> bytes) {
        m_written.insert(m_written.end(), bytes.begin(), bytes.end());
        m_w += bytes.size();
        if (m_written.size() > 2 * kKeep) {
            m_written.erase(m_written.begin(), m_written.begin() + kKeep);
            m_kept_from += kKeep;
        }
    }
    // XORs `bytes` (read next) with their echoes in synchronous bit-bang;
    // applying it twice gives the bytes back.
    void fold(std::span<uint8_t> bytes) {
        if (m_sync)
            for (std::size_t j = 0; j < bytes.size(); ++j) {
                const uint64_t k = m_r + j - m_base_r;  // the run's k-th read sample
                if (m_base_w + k == 0)
                    continue;
                const uint64_t echo = m_base_w + k - 1;
                if (echo >= m_kept_from && echo < m_w)
                    bytes[j] ^= m_written[echo - m_kept_from];
            }
        m_r += bytes.size();
    }

private:
    static constexpr std::size_t kKeep = std::size_t{1} << 20;
    void restart() {
        m_base_w = m_w;
        m_base_r = m_r;
    }
    bool m_sync = false;
    uint64_t m_w = 0, m_r = 0, m_base_w = 0, m_base_r = 0, m_kept_from = 0;
    std::vector<uint8_t> m_written;
};

}  // namespace d2xx_record
