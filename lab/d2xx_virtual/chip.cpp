/*
 * Simulates FTDI USB chips in memory: a host's call reaches an interface, which drives the
 * attached byte peer, pin peer or MPSSE engine and queues what comes back until the host reads it.
 * Two locks order this: m_call_mutex serialises the calls that reach a peer and is taken before
 * m_mutex, which guards the state and the receive queue. Peers are called with m_mutex released,
 * because their answers come back through LinkImpl::send and need it. With the time model on, each
 * queued byte carries the time its USB packet leaves the chip, and reads sleep until then.
 * Unplugging clears a flag shared by all interfaces of a chip, then wakes their sleepers so that
 * blocked calls return.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "lab/d2xx_virtual/chip_impl.h"
#include "lab/d2xx_virtual/sample_clock.h"

namespace d2xx_virtual {
namespace detail {
namespace {

// Payload of one high-speed USB packet from the chip (512 minus 2 status bytes).
constexpr std::size_t usb_packet_payload = 510;
// Each interface buffers this much in each direction (FT2232H).
constexpr std::size_t fifo_size = 4096;
// What one USB control request (purge, reset, modes, timers, modem lines)
// costs the host with the time model on.
constexpr auto control_request_time = std::chrono::microseconds(250);

// Guards the list in bus(). It is not recursive, so nothing that ends in remove_chip may run while
// it is held.
std::mutex g_bus_mutex;

// Built on first use, so a chip can be plugged during static initialisation. Callers hold
// g_bus_mutex while they use the reference.
std::vector<std::shared_ptr<ChipImpl>>& bus() {
    static std::vector<std::shared_ptr<ChipImpl>> chips;
    return chips;
}

bool multi_interface(ChipType type) {
    return type == ChipType::ft2232c || type == ChipType::ft2232h || type == ChipType::ft4232h;
}

}  // namespace

// Returns a copy on purpose: callers unplug chips while walking it, and unplug takes the bus mutex
// and erases from the real list. The copy also keeps each chip alive until the walk ends.
std::vector<std::shared_ptr<ChipImpl>> plugged_chips() {
    std::lock_guard lock(g_bus_mutex);
    return bus();
}

// Matches by address and does nothing when the chip is not listed, so unplugging twice does no
// harm here.
void remove_chip(const ChipImpl* chip) {
    std::lock_guard lock(g_bus_mutex);
    auto& chips = bus();
    chips.erase(std::remove_if(chips.begin(), chips.end(),
                               [chip](const auto& c) { return c.get() == chip; }),
                chips.end());
}

// ---------------------------------------------------------------- link

void LinkImpl::send(std::span<const uint8_t> bytes) {
    // Declared before the lock so that a last reference is dropped after it.
    std::shared_ptr<InterfaceImpl> iface;
    // Held shared through the whole delivery, so deactivate() cannot finish, and the peer cannot
    // be let go, while its wire settings are being read.
    std::shared_lock lock(m_mutex);
    if (!m_peer)
        return;
    // The link holds the interface weakly; once the interface is gone, the bytes are dropped.
    iface = m_iface.lock();
    if (iface)
        iface->deliver_from_peer(bytes, m_peer->wire_settings());
}

// The exclusive lock waits for sends in progress. After it returns, send() stops at the null peer,
// so the owner may release the peer even if one of its threads still holds the link.
void LinkImpl::deactivate() {
    std::unique_lock lock(m_mutex);
    m_peer = nullptr;
}

LineState LinkImpl::line() const {
    if (auto iface = m_iface.lock())
        return iface->line_state();
    return {};
}

// The interface knows its chip only by the shared state, so the owning chip is found by comparing
// that pointer over the plugged chips. A chip already unplugged is not in the list and nothing
// happens.
void LinkImpl::unplug_chip() {
    auto iface = m_iface.lock();
    if (!iface)
        return;
    for (const auto& chip : plugged_chips())
        if (chip->shared() == iface->chip())
            chip->unplug();
}

bool LinkImpl::plugged() const {
    auto iface = m_iface.lock();
    return iface && iface->plugged();
}

// ---------------------------------------------------------------- interface

InterfaceImpl::InterfaceImpl(std::shared_ptr<ChipShared> chip, InterfaceLayout layout,
                             std::size_t index)
    : m_chip(std::move(chip)), m_layout(std::move(layout)), m_index(index) {}

// The link is shut first, so that no send from the peer is still running when the peer is told it
// is detached.
InterfaceImpl::~InterfaceImpl() {
    if (m_link)
        m_link->deactivate();
    if (m_peer)
        m_peer->on_detach();
}

// Swaps the byte peer; a null peer just detaches the old one. The call mutex keeps writes and line
// changes from reaching either peer halfway through the swap.
void InterfaceImpl::attach(std::shared_ptr<BytePeer> peer) {
    std::lock_guard call(m_call_mutex);
    auto old_peer = std::move(m_peer);
    if (m_link)
        m_link->deactivate();
    m_link.reset();
    if (old_peer)
        old_peer->on_detach();
    m_peer = std::move(peer);
    if (m_peer) {
        // The link exists before on_attach, so a peer may send from inside that call: send() needs
        // m_mutex, which is not held here. weak_from_this keeps link and interface from owning
        // each other.
        m_link = std::make_shared<LinkImpl>(weak_from_this(), m_peer.get());
        m_peer->on_attach(m_link);
    }
}

void InterfaceImpl::attach_pins(std::shared_ptr<PinPeer> peer) {
    std::lock_guard call(m_call_mutex);
    m_pins = std::move(peer);
    // With no pin peer the inputs read as all ones.
    m_peer_inputs = m_pins ? m_pins->inputs() : 0xFF;
}

void InterfaceImpl::attach_mpsse(std::shared_ptr<MpsseEngine> engine) {
    std::lock_guard call(m_call_mutex);
    m_mpsse = std::move(engine);
    if (m_mpsse)
        m_mpsse->reset();
}

// Each call re-arms the stray byte countdown, even with unchanged faults. A read already waiting
// keeps the refusal and short-read settings it started with, as it looks at them once on entry.
void InterfaceImpl::set_faults(const Faults& faults) {
    std::lock_guard lock(m_mutex);
    m_faults = faults;
    m_stray_countdown = faults.stray_after;
    m_cv.notify_all();
}

Faults InterfaceImpl::faults() const {
    std::lock_guard lock(m_mutex);
    return m_faults;
}

InterfaceState InterfaceImpl::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

LineState InterfaceImpl::line_state() const {
    std::lock_guard lock(m_mutex);
    return m_state.line;
}

bool InterfaceImpl::is_open() const {
    std::lock_guard lock(m_mutex);
    return m_state.open;
}

bool InterfaceImpl::refused(FailCall call) const {
    std::lock_guard lock(m_mutex);
    return (m_faults.refuse & call) != 0;
}

// The lock matters although nothing is changed: a waiter that has just found the chip plugged
// still holds m_mutex until it sleeps, so the notification cannot fall between its check and its
// wait.
void InterfaceImpl::wake() {
    std::lock_guard lock(m_mutex);
    m_cv.notify_all();
}

uint32_t InterfaceImpl::max_baud() const {
    switch (m_chip->type) {
        case ChipType::ft2232h:
        case ChipType::ft4232h:
        case ChipType::ft232h:
            return 12000000;
        default:
            return 3000000;
    }
}

FT_STATUS InterfaceImpl::open() {
    if (!plugged())
        return FT_DEVICE_NOT_FOUND;
    // refused() takes m_mutex itself, so it has to come before the lock below.
    if (refused(fail_open))
        return FT_DEVICE_NOT_OPENED;
    std::lock_guard lock(m_mutex);
    if (m_faults.no_access)
        return FT_DEVICE_NOT_OPENED;
    if (m_state.open)
        return FT_DEVICE_NOT_OPENED;  // one owner at a time, as with a real chip
    // Opening starts from the chip's power-on defaults.
    const auto counters = m_state;
    // Bit mode, latency, timeouts and the wait, purge and reset counts start over; the byte totals
    // and the modem line levels are carried across, while baud and framing go back to their
    // defaults. Code that wants the wait counts must read them before the next open.
    m_state = InterfaceState{};
    m_state.open = true;
    m_state.bytes_read = counters.bytes_read;
    m_state.bytes_written = counters.bytes_written;
    m_state.line = counters.line;
    m_state.line.settings = LineSettings{};
    clear_rx_locked();
    return FT_OK;
}

// Marks the interface closed even when the chip is gone; only the result differs. The rest of the
// state stays readable until the next open.
FT_STATUS InterfaceImpl::close() {
    std::lock_guard lock(m_mutex);
    m_state.open = false;
    m_cv.notify_all();
    return plugged() ? FT_OK : FT_DEVICE_NOT_FOUND;
}

// Rounded to whole nanoseconds: 3,000,000 samples a second gives 1e9 / 3e6 = 333 ns. The minimum
// of 1 ns keeps time moving at very high rates.
std::chrono::nanoseconds InterfaceImpl::sample_period(uint32_t baud, bool synchronous) const {
    const double rate = bitbang_sample_rate(baud, m_chip->bitbang_multiple, synchronous);
    return std::chrono::nanoseconds(std::max<int64_t>(1, std::llround(1e9 / rate)));
}

// Callers run this before taking a lock, so that the sleep does not hold up a read or write on
// another thread.
void InterfaceImpl::control_request() const {
    if (m_chip->time_model)
        std::this_thread::sleep_for(control_request_time);
}

// The caller holds m_mutex. Emptying the queue makes room, so a synchronous write waiting for it
// is woken. The time of the last packet and the wire's busy time are kept: the latency timer and
// the wire run on regardless of what the host discards.
void InterfaceImpl::clear_rx_locked() {
    m_cv.notify_all();
    m_rx.clear();
    m_visible = 0;
    m_group_count = 0;
    m_group_deadline = {};
}

FT_STATUS InterfaceImpl::reset_device() {
    control_request();
    std::lock_guard call(m_call_mutex);
    {
        std::lock_guard lock(m_mutex);
        if (!plugged())
            return FT_DEVICE_NOT_FOUND;
        if (m_faults.refuse & fail_reset)
            return FT_IO_ERROR;
        clear_rx_locked();
        ++m_state.resets;
    }
    // Called after m_mutex is released, so the peer can send or query the line from on_reset.
    if (m_peer)
        m_peer->on_reset();
    return FT_OK;
}

// Takes m_mutex but not the call mutex, which a blocked synchronous write holds; a purge can
// therefore run beside that write and free the room it waits for.
FT_STATUS InterfaceImpl::purge(DWORD mask) {
    control_request();
    std::lock_guard lock(m_mutex);
    if (!plugged())
        return FT_DEVICE_NOT_FOUND;
    if (m_faults.refuse & fail_purge)
        return FT_IO_ERROR;
    if (mask & FT_PURGE_RX)
        clear_rx_locked();
    // Writes reach the peer before FT_Write returns, so there is no transmit
    // queue left to drop.
    ++m_state.purges;
    return FT_OK;
}

FT_STATUS InterfaceImpl::set_bit_mode(UCHAR direction, UCHAR mode) {
    control_request();
    std::lock_guard call(m_call_mutex);
    {
        std::lock_guard lock(m_mutex);
        if (!plugged())
            return FT_DEVICE_NOT_FOUND;
        if (m_faults.refuse & fail_bitmode)
            return FT_IO_ERROR;
        // On the FT4232H the first two interfaces have the engine, so MPSSE mode on index 2 or 3
        // is rejected.
        const bool has_mpsse =
            m_chip->type == ChipType::ft2232c || m_chip->type == ChipType::ft2232h ||
            m_chip->type == ChipType::ft232h || (m_chip->type == ChipType::ft4232h && m_index < 2);
        // Checked before anything is stored, so a rejected mode leaves the current mode and
        // direction as they were.
        switch (mode) {
            case FT_BITMODE_RESET:
            case FT_BITMODE_ASYNC_BITBANG:
            case FT_BITMODE_SYNC_BITBANG:
                break;
            case FT_BITMODE_MPSSE:
                if (!has_mpsse)
                    return FT_INVALID_PARAMETER;
                break;
            default:
                return FT_INVALID_PARAMETER;
        }
        m_state.bit_mode = mode;
        m_state.direction = direction;
    }
    // Every request for MPSSE mode resets the engine, also when the interface is in that mode
    // already.
    if (mode == FT_BITMODE_MPSSE && m_mpsse)
        m_mpsse->reset();
    // The peer learns the new mode first and its inputs are read afterwards, so the next sample
    // shows the levels that follow the change.
    if (m_pins) {
        m_pins->on_mode(mode, direction);
        m_peer_inputs = m_pins->inputs();
    }
    return FT_OK;
}

FT_STATUS InterfaceImpl::set_latency(UCHAR ms) {
    control_request();
    std::lock_guard lock(m_mutex);
    if (!plugged())
        return FT_DEVICE_NOT_FOUND;
    if (m_faults.refuse & fail_latency)
        return FT_IO_ERROR;
    // Zero is refused here and must stay out of the state: read() divides by the latency to count
    // status packets. A new value applies to packets started later; one already pending keeps its
    // deadline.
    if (ms == 0)
        return FT_INVALID_PARAMETER;
    m_state.latency_ms = ms;
    return FT_OK;
}

FT_STATUS InterfaceImpl::set_in_transfer_size(DWORD bytes) {
    std::lock_guard lock(m_mutex);
    if (!plugged())
        return FT_DEVICE_NOT_FOUND;
    if (bytes < 64 || bytes > 65536 || bytes % 64 != 0)
        return FT_INVALID_PARAMETER;
    // As with FTDI's driver, what was waiting for the host is lost.
    clear_rx_locked();
    m_state.in_transfer_size = bytes;
    return FT_OK;
}

FT_STATUS InterfaceImpl::get_latency(UCHAR* ms) {
    control_request();
    std::lock_guard lock(m_mutex);
    if (!plugged())
        return FT_DEVICE_NOT_FOUND;
    if (m_faults.refuse & fail_latency)
        return FT_IO_ERROR;
    *ms = m_state.latency_ms;
    return FT_OK;
}

// Call with m_call_mutex held and m_mutex released, since line_state() locks the latter. The peer
// hears of real changes only; setting the same baud rate again is silent.
void InterfaceImpl::notify_line(const LineState& before) {
    const LineState now = line_state();
    if (m_peer && !(now == before))
        m_peer->on_line(now);
}

FT_STATUS InterfaceImpl::set_baud(DWORD baud) {
    control_request();
    std::lock_guard call(m_call_mutex);
    LineState before;
    {
        std::lock_guard lock(m_mutex);
        if (!plugged())
            return FT_DEVICE_NOT_FOUND;
        if (m_faults.refuse & fail_baud)
            return FT_IO_ERROR;
        if (baud < 183 || baud > max_baud())  // the divisor range of the chips
            return FT_INVALID_BAUD_RATE;
        before = m_state.line;
        m_state.line.settings.baud = baud;
    }
    notify_line(before);
    return FT_OK;
}

FT_STATUS InterfaceImpl::set_data_characteristics(UCHAR bits, UCHAR stop, UCHAR parity) {
    control_request();
    std::lock_guard call(m_call_mutex);
    LineState before;
    {
        std::lock_guard lock(m_mutex);
        if (!plugged())
            return FT_DEVICE_NOT_FOUND;
        if (m_faults.refuse & fail_line)
            return FT_IO_ERROR;
        // The stop value is FTDI's code, not a count: 0 is one stop bit and 2 is two. Parity runs
        // from 0, none, to 4, space.
        if ((bits != 7 && bits != 8) || (stop != 0 && stop != 2) || parity > 4)
            return FT_INVALID_PARAMETER;
        before = m_state.line;
        m_state.line.settings.data_bits = bits;
        m_state.line.settings.stop_bits = stop;
        m_state.line.settings.parity = parity;
    }
    notify_line(before);
    return FT_OK;
}

FT_STATUS InterfaceImpl::set_timeouts(DWORD read_ms, DWORD write_ms) {
    std::lock_guard lock(m_mutex);
    if (!plugged())
        return FT_DEVICE_NOT_FOUND;
    if (m_faults.refuse & fail_timeouts)
        return FT_IO_ERROR;
    // A timeout of 0 means wait without limit. Calls work out their deadline on entry, so a change
    // does not reach one that is already waiting.
    m_state.read_timeout_ms = read_ms;
    m_state.write_timeout_ms = write_ms;
    return FT_OK;
}

FT_STATUS InterfaceImpl::set_modem(bool rts_line, bool value) {
    control_request();
    std::lock_guard call(m_call_mutex);
    LineState before;
    {
        std::lock_guard lock(m_mutex);
        if (!plugged())
            return FT_DEVICE_NOT_FOUND;
        if (m_faults.refuse & fail_modem)
            return FT_IO_ERROR;
        before = m_state.line;
        (rts_line ? m_state.line.rts : m_state.line.dtr) = value;
    }
    notify_line(before);
    return FT_OK;
}

// The maximum keeps the count from going down, so bytes once reported by queue_status() can still
// be read at once.
void InterfaceImpl::advance_visible_locked(Clock::time_point now) {
    m_visible = std::max(m_visible, m_rx.readable(now));
}

// Counts the bytes whose packet has left the chip; those still waiting for a full packet or the
// latency timer are not reported.
FT_STATUS InterfaceImpl::queue_status(DWORD* rx) {
    std::lock_guard lock(m_mutex);
    if (!plugged())
        return FT_DEVICE_NOT_FOUND;
    if (m_faults.refuse & fail_queue)
        return FT_IO_ERROR;
    advance_visible_locked(Clock::now());
    *rx = static_cast<DWORD>(m_visible);
    return FT_OK;
}

// Runs without the call mutex, so that one thread can read while another is blocked in a
// synchronous write that needs the room. Running out of time is not an error: the result is FT_OK
// with fewer bytes in got.
FT_STATUS InterfaceImpl::read(uint8_t* buffer, DWORD size, DWORD* got) {
    std::unique_lock lock(m_mutex);
    *got = 0;
    if (!plugged())
        return FT_DEVICE_NOT_FOUND;
    if (m_faults.refuse & fail_read)
        return FT_IO_ERROR;
    DWORD want = size;
    if (m_faults.short_read > 0)
        want = std::min<DWORD>(want, m_faults.short_read);
    const bool forever = m_state.read_timeout_ms == 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_state.read_timeout_ms);
    // What the wait costs on a real chip, counted for benchmarks.
    bool waited = false;
    bool timer_packet = false;
    std::chrono::nanoseconds empty_wait{0};
    // A wait counts once per read, and only if the last byte taken came in a packet sent by the
    // timer. The status packets are the whole latency periods spent with an empty queue: 40 ms at
    // a latency of 16 ms counts 2.
    const auto count_waits = [&] {
        if (!m_chip->time_model)
            return;
        if (waited && timer_packet)
            ++m_state.latency_waits;
        m_state.status_only_packets +=
            static_cast<uint64_t>(empty_wait / std::chrono::milliseconds(m_state.latency_ms));
    };
    while (*got < want) {
        if (!plugged())
            return FT_DEVICE_NOT_FOUND;
        const auto now = Clock::now();
        advance_visible_locked(now);
        const std::size_t take = std::min<std::size_t>(m_visible, want - *got);
        // Asked before pop_front, while the index of the last byte taken still refers to it.
        if (take > 0)
            timer_packet = m_rx.by_timer(take - 1);
        m_rx.pop_front(buffer + *got, take);
        m_visible -= take;
        *got += static_cast<DWORD>(take);
        m_state.bytes_read += take;
        if (take > 0)
            m_cv.notify_all();  // room in the receive FIFO for a waiting write
        if (*got == want)
            break;
        // Tested after the copy above, so bytes visible at the deadline are still handed over, and
        // a read whose time is already up collects what is there.
        if (!forever && now >= deadline)
            break;
        // Sleep until what is asked for may be visible (bytes become visible
        // in queue order): new data, the last wanted byte's packet leaving,
        // the deadline, or an unplug.
        auto wake_at = forever ? Clock::time_point::max() : deadline;
        // Aims at the last byte still wanted, or the last one queued if fewer are there: with 10
        // wanted and 4 queued it waits for index 3. Waking for each earlier packet would gain
        // nothing, as the read returns only when complete or out of time.
        if (m_visible < m_rx.size()) {
            const std::size_t last =
                std::min<std::size_t>(m_visible + (want - *got) - 1, m_rx.size() - 1);
            wake_at = std::min(wake_at, m_rx.visible(last));
        }
        waited = true;
        // Noted before the sleep: only time that began with nothing queued is time in which the
        // chip would send bare status bytes.
        const bool nothing_coming = m_visible == m_rx.size();
        const auto slept = Clock::now();
        // The endless case uses the plain wait, because converting the largest time point inside a
        // timed wait can overflow.
        if (wake_at == Clock::time_point::max())
            m_cv.wait(lock);
        else
            m_cv.wait_until(lock, wake_at);
        if (nothing_coming)
            empty_wait += Clock::now() - slept;
    }
    count_waits();
    return FT_OK;
}

// Queues bytes with the time each becomes visible; the caller holds m_mutex and wakes the readers
// afterwards. first is when byte 0 reaches the chip, and spacing separates the ones after it.
void InterfaceImpl::enqueue_locked(std::span<const uint8_t> bytes, Clock::time_point first,
                                   std::chrono::nanoseconds spacing) {
    // Puts one extra zero byte into the stream after the set number of bytes. With 3 left and 5
    // bytes coming, the queue gets three, the zero, then two; with 10 left and 4 coming, 6 remain.
    // The countdown is cleared before the recursive call, which would otherwise insert again.
    if (m_stray_countdown > 0) {
        if (m_stray_countdown <= bytes.size()) {
            const auto at = static_cast<std::ptrdiff_t>(m_stray_countdown);
            m_stray_countdown = 0;
            std::vector<uint8_t> with_stray(bytes.begin(), bytes.begin() + at);
            with_stray.push_back(0x00);
            with_stray.insert(with_stray.end(), bytes.begin() + at, bytes.end());
            return enqueue_locked(with_stray, first, spacing);
        }
        m_stray_countdown -= bytes.size();
    }
    if (!m_chip->time_model) {
        m_rx.push_back(bytes, first, false);
        return;
    }
    // The chip hands bytes to the host when a USB packet is full, or when its
    // latency timer runs out; the timer restarts with every packet it sends.
    // Byte i arrives at first + i * spacing; each pass takes the bytes that
    // join the pending packet.
    const auto latency = std::chrono::nanoseconds(std::chrono::milliseconds(m_state.latency_ms));
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto arrival = first + spacing * static_cast<int64_t>(i);
        // The timer ran out before this byte came, so the pending packet left without it and the
        // byte opens a new one.
        if (m_group_count > 0 && arrival > m_group_deadline) {
            m_last_packet = m_group_deadline;  // the pending packet left at its timer
            m_group_count = 0;
        }
        // The timer keeps its beat from the last packet. At 1 ms latency, a byte 0.4 ms after that
        // packet leaves at 1 ms; one 2.3 ms after it gets 2 + 1 periods and leaves at 3 ms.
        if (m_group_count == 0) {
            const auto since = arrival - m_last_packet;
            m_group_deadline = since < latency ? m_last_packet + latency
                                               : m_last_packet + latency * (since / latency + 1);
        }
        // Up to a full packet, of the bytes that arrive before its timer runs out.
        std::size_t joining = std::min(bytes.size() - i, usb_packet_payload - m_group_count);
        // With 100 us spacing and 350 us left, 350 / 100 + 1 = 4 bytes join, at 0, 100, 200 and
        // 300 us. The arrival is not past the deadline here, so at least one byte joins and the
        // loop moves on. Zero spacing skips the division.
        if (spacing.count() > 0)
            joining = std::min<std::size_t>(
                joining, static_cast<std::size_t>((m_group_deadline - arrival) / spacing) + 1);
        // Stamped with the timer's deadline for now; if the packet fills up, the stamp is
        // corrected below.
        m_rx.push_back(bytes.subspan(i, joining), m_group_deadline, true);
        m_group_count += joining;
        i += joining;
        if (m_group_count == usb_packet_payload) {
            // A full packet leaves as its last byte arrives.
            const auto full = first + spacing * static_cast<int64_t>(i - 1);
            // Covers the whole packet, including bytes queued by earlier calls, since
            // m_group_count runs across calls.
            m_rx.retime_back(m_group_count, full, false);
            m_group_count = 0;
            m_last_packet = full;
        }
    }
}

// Places bytes on the wire behind those still travelling. Three bytes of 100 us each, sent at 0 on
// an idle wire, arrive at 100, 200 and 300 us, and the wire is free at 300. Empty input is passed
// on early because size() - 1 would wrap.
void InterfaceImpl::enqueue_now_locked(std::span<const uint8_t> bytes, Clock::time_point now) {
    if (!m_chip->time_model || bytes.empty())
        return enqueue_locked(bytes, now, {});
    // Bytes arrive at the chip one frame time apart, after whatever is still
    // on the wire.
    const LineSettings line = m_state.line.settings;
    const bool uart = m_state.bit_mode == FT_BITMODE_RESET;
    const auto per_byte =
        uart ? wire_time(line, 1)
             : sample_period(line.baud, m_state.bit_mode == FT_BITMODE_SYNC_BITBANG);
    const auto first = std::max(now, m_wire_free) + per_byte;
    enqueue_locked(bytes, first, per_byte);
    m_wire_free = first + per_byte * static_cast<int64_t>(bytes.size() - 1);
}

void InterfaceImpl::deliver_from_peer(std::span<const uint8_t> raw,
                                      const std::optional<LineSettings>& wire) {
    // The peer's wire setting decides what the host's UART makes of it.
    const LineState host = line_state();
    // Converted before m_mutex is taken, as line_state() above locks it too. A peer without wire
    // settings has its bytes passed through unchanged.
    std::vector<uint8_t> bytes = wire ? uart_transcode(raw, *wire, host.settings)
                                      : std::vector<uint8_t>(raw.begin(), raw.end());

    std::lock_guard lock(m_mutex);
    // The UART is not on the pins in bit-bang modes.
    if (!plugged() || !m_state.open || m_faults.silence || m_state.bit_mode != FT_BITMODE_RESET)
        return;
    // Overwrites every byte with xorshift noise, so the host gets the right number of bytes at the
    // right times but not their content.
    if (m_faults.garbage)
        for (auto& b : bytes) {
            m_noise ^= m_noise << 13;
            m_noise ^= m_noise >> 17;
            m_noise ^= m_noise << 5;
            b = static_cast<uint8_t>(m_noise);
        }
    enqueue_now_locked(bytes, Clock::now());
    m_cv.notify_all();
}

// The call mutex is held to the end, so a peer sees one write at a time and no line change in the
// middle. The settings are copied under m_mutex, which is then released so reads go on while this
// call sleeps or the peer works.
FT_STATUS InterfaceImpl::write(const uint8_t* buffer, DWORD size, DWORD* written) {
    std::lock_guard call(m_call_mutex);
    *written = 0;
    LineState line;
    uint8_t mode;
    uint8_t direction;
    bool timed;
    {
        std::lock_guard lock(m_mutex);
        if (!plugged())
            return FT_DEVICE_NOT_FOUND;
        if (m_faults.refuse & fail_write)
            return FT_IO_ERROR;
        line = m_state.line;
        mode = m_state.bit_mode;
        direction = m_state.direction;
        timed = m_chip->time_model;
        m_state.bytes_written += size;
    }
    std::span<const uint8_t> data(buffer, size);
    // This mode has its own path because every byte written returns a sample, which ties the write
    // to the room in the receive queue and to its own timing.
    if (mode == FT_BITMODE_SYNC_BITBANG)
        return write_sync_bitbang(data, direction, timed, line.settings.baud, written);
    if (timed && size > 0) {
        const auto t = mode == FT_BITMODE_RESET
                           ? wire_time(line.settings, size)
                           : sample_period(line.settings.baud, false) * static_cast<int64_t>(size);
        std::this_thread::sleep_for(t);
    }
    switch (mode) {
        // m_mutex is free here, so the peer can answer from inside on_bytes.
        case FT_BITMODE_RESET:
            if (m_peer) {
                const auto wire = m_peer->wire_settings();
                if (wire)
                    m_peer->on_bytes(uart_transcode(data, line.settings, *wire));
                else
                    m_peer->on_bytes(data);
            }
            break;
        // Drives the pins but queues nothing for the host. The latch is kept, as the first sample
        // of a later synchronous write shows it.
        case FT_BITMODE_ASYNC_BITBANG:
            for (uint8_t b : data) {
                m_output_latch = b;
                if (m_pins)
                    m_peer_inputs = m_pins->on_sample(b & direction, direction);
            }
            break;
        // The engine fills a local reply without m_mutex; the whole reply is then queued at once
        // and timed from that moment.
        case FT_BITMODE_MPSSE:
            if (m_mpsse) {
                std::vector<uint8_t> reply;
                m_mpsse->consume(data, reply, m_pins.get());
                std::lock_guard lock(m_mutex);
                enqueue_now_locked(reply, Clock::now());
                m_cv.notify_all();
            }
            break;
        default:
            break;
    }
    *written = size;
    return plugged() ? FT_OK : FT_DEVICE_NOT_FOUND;
}

// Works through the data in pieces of one FIFO, so 10000 samples go as 4096, 4096 and 1808. The
// caller holds m_call_mutex, which protects the output latch, the peer's levels and the scratch
// buffer.
FT_STATUS InterfaceImpl::write_sync_bitbang(std::span<const uint8_t> data, uint8_t direction,
                                            bool timed, uint32_t baud, DWORD* written) {
    const auto per_sample = sample_period(baud, true);
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t piece = std::min(fifo_size, data.size() - done);
        Clock::time_point start;
        {
            // A sample is clocked only while the receive FIFO has room for its
            // echo; the transmit FIFO holds what waits. A write that would
            // overfill both waits for the host to read, up to its timeout.
            std::unique_lock lock(m_mutex);
            const bool forever = m_state.write_timeout_ms == 0;
            const auto deadline =
                Clock::now() + std::chrono::milliseconds(m_state.write_timeout_ms);
            // The bound is both FIFOs, 8192 bytes: 4096 unread samples admit a full piece, 4097 do
            // not. An empty queue admits any piece, so a host that keeps reading cannot leave the
            // write stuck.
            while (plugged() && m_rx.size() + piece > 2 * fifo_size) {
                if (forever) {
                    m_cv.wait(lock);
                } else if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                           m_rx.size() + piece > 2 * fifo_size) {
                    *written = static_cast<DWORD>(done);
                    // written then counts the whole pieces already sent; nothing of the current
                    // piece has reached the pins.
                    return FT_IO_ERROR;
                }
            }
            if (!plugged()) {
                *written = static_cast<DWORD>(done);
                return FT_DEVICE_NOT_FOUND;
            }
            // Follows samples still on the wire. The piece's wire time is reserved under the same
            // lock, so later bytes line up behind it.
            start = std::max(Clock::now(), m_wire_free);
            if (timed)
                m_wire_free = start + per_sample * static_cast<int64_t>(piece);
        }
        // The write returns once the piece fits the transmit FIFO behind the
        // samples still waiting for the wire; the pins see every sample at its
        // own wire time, and its echo arrives then, so wire time counts once.
        if (timed)
            std::this_thread::sleep_until(start + per_sample * static_cast<int64_t>(piece) -
                                          per_sample * static_cast<int64_t>(fifo_size));
        // The chip reads the pins before it drives each byte, so a read
        // sample shows the levels the previous byte left.
        const auto piece_data = data.subspan(done, piece);
        m_peer_levels.resize(piece);
        if (m_pins) {
            // The run starts one sample period after start, the same time the first echo is given
            // below, so the flash and the host share one timeline.
            SampleRun run(start + per_sample, per_sample, timed);
            m_pins->on_samples(piece_data, direction, m_peer_levels.data(), run);
        }
        std::vector<uint8_t> samples(piece);
        // Outputs echo the latch and inputs show the peer: with latch 0xA5, direction 0x0F and
        // inputs 0x3C the sample is 0x05 | 0x30 = 0x35. The latch is updated after the sample is
        // formed, so the answer to the last byte of a write appears only in the first sample of
        // the next one.
        for (std::size_t i = 0; i < piece; ++i) {
            samples[i] =
                static_cast<uint8_t>((m_output_latch & direction) | (m_peer_inputs & ~direction));
            m_output_latch = piece_data[i];
            if (m_pins)
                m_peer_inputs = m_peer_levels[i];
        }
        {
            std::lock_guard lock(m_mutex);
            enqueue_locked(samples, timed ? start + per_sample : Clock::now(), per_sample);
            m_cv.notify_all();
        }
        done += piece;
    }
    *written = static_cast<DWORD>(done);
    return plugged() ? FT_OK : FT_DEVICE_NOT_FOUND;
}

// ---------------------------------------------------------------- chip

ChipImpl::ChipImpl(ChipLayout layout)
    : m_layout(std::move(layout)), m_shared(std::make_shared<ChipShared>()) {
    m_shared->type = m_layout.type;
    // Vendor in the upper half, product in the lower: 0x0403 and 0x6010 make 0x04036010.
    m_shared->id = (static_cast<uint32_t>(m_layout.vendor) << 16) | m_layout.product;
    // All interfaces get the same shared state, so one flag unplugs them together. They must be
    // made by make_shared, because attach() relies on weak_from_this.
    for (std::size_t i = 0; i < m_layout.interfaces.size(); ++i)
        m_interfaces.push_back(
            std::make_shared<InterfaceImpl>(m_shared, m_layout.interfaces[i], i));
}

// The order matters: the flag is cleared before the interfaces are woken, so a blocked read or
// write that rechecks it returns FT_DEVICE_NOT_FOUND instead of going back to sleep.
void ChipImpl::unplug() {
    m_shared->plugged = false;
    remove_chip(this);
    for (const auto& iface : m_interfaces)
        iface->wake();
}

}  // namespace detail

// Synchronous mode gets half the USB ceiling, as each sample crosses the bus twice, out and back
// as its echo. A zero baud rate or multiple counts as 1, so the result stays above zero for
// sample_period() to divide by.
double bitbang_sample_rate(uint32_t baud, unsigned multiple, bool synchronous) {
    const double wanted = static_cast<double>(std::max<uint32_t>(baud, 1)) * std::max(multiple, 1u);
    const double ceiling = kUsbHighSpeedBulkBytesPerSecond / (synchronous ? 2.0 : 1.0);
    return std::min(wanted, ceiling);
}

std::size_t interface_count(ChipType type) {
    switch (type) {
        case ChipType::ft2232c:
        case ChipType::ft2232h:
            return 2;
        case ChipType::ft4232h:
            return 4;
        default:
            return 1;
    }
}

// Locations count up from base_location + 1: an FT2232H named "Korvan Device" at 0x3100 gets
// "Korvan Device A" at 0x3101 and "Korvan Device B" at 0x3102. Chips with a single interface keep
// the plain name.
ChipLayout make_chip_layout(ChipType type, const std::string& product, uint32_t base_location,
                            uint16_t vendor, uint16_t product_id) {
    ChipLayout layout;
    layout.type = type;
    layout.vendor = vendor;
    layout.product = product_id;
    const std::size_t count = interface_count(type);
    for (std::size_t i = 0; i < count; ++i) {
        InterfaceLayout iface;
        iface.description =
            detail::multi_interface(type) ? product + " " + static_cast<char>('A' + i) : product;
        iface.location_id = base_location + static_cast<uint32_t>(i) + 1;
        layout.interfaces.push_back(std::move(iface));
    }
    return layout;
}

// A layout with the wrong number of interfaces throws before anything is listed. The list and the
// caller share ownership, so dropping the returned pointer does not unplug the chip.
std::shared_ptr<VirtualChip> plug(ChipLayout layout) {
    if (layout.interfaces.size() != interface_count(layout.type))
        throw std::invalid_argument("virtual chip: interface count does not match the chip type");
    auto chip = std::make_shared<detail::ChipImpl>(std::move(layout));
    std::lock_guard lock(detail::g_bus_mutex);
    detail::bus().push_back(chip);
    return chip;
}

void unplug_all() {
    for (const auto& chip : detail::plugged_chips())
        chip->unplug();
}

}  // namespace d2xx_virtual
